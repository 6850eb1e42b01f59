// API keys over real HTTP: the authorisation matrix on a protected route and
// on the key-administration routes, the admin routes' replies (also to a
// client that ended its input, over HTTP and TLS), and the local server
// started, inspected and stopped through LocalServerState.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/auth_manager.h"
#include "server/api_server.h"
#include "server/error_response.h"
#include "server/http/tls_server.h"
#include "server/server_state.h"
#include "server/local_server_runner.h"
#include "server/request_auth.h"
#include "storage/app_store.h"
#include "support/http_client.h"
#include "support/resource_limits.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

using test::http_request;
using test::HttpReply;

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  auto l = TcpListener::bind(ioc, "127.0.0.1", 0);
  return l ? l->port() : 0;
}

// A route that needs "inference", for the matrix.
void add_protected_route(Router& router, const ApiServerState& state) {
  router.get("/__test/protected", [state](HttpRequest& req) -> Awaitable<HttpResponse> {
    auto principal = co_await authorize_request(state, req, KeyPermission::Inference);
    if (!principal) co_return error_response(principal.error());
    co_return json_response({{"key_id", principal->key_id}});
  });
}

class KeyRoutesHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *open_app_store(dir_.path());
    other_ = *open_app_store(dir_.path());  // a second process's connection
    manager_ = std::make_shared<AuthManager>(
        store_, AuthClock{[s = secs_] { return s->load(); },
                          [m = mono_ms_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); }});
    ASSERT_TRUE(manager_->load_key_state().ok());
    state_ = new_local_server_state(manager_, store_, nullptr, nullptr, add_protected_route);
    state_->restore_listen("127.0.0.1", free_port());
    ASSERT_TRUE(state_->start().ok());
    port_ = state_->status().port;
  }
  void TearDown() override { state_->stop(); }

  std::string key(std::vector<KeyPermission> perms, std::uint32_t rate = 100,
                  std::optional<std::uint64_t> quota = std::nullopt, std::optional<std::uint64_t> days = std::nullopt,
                  std::string* id = nullptr) {
    GenerateKeyParams p;
    p.name = "k";
    p.permissions = std::move(perms);
    p.rate_limit = rate;
    p.quota_max_requests = quota;
    p.expires_in_days = days;
    auto k = manager_->generate_key(p);
    EXPECT_TRUE(k.ok());
    if (id) *id = k->key_id;
    return k->secret;
  }
  HttpReply get(const std::string& path, const std::optional<std::string>& secret) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (secret) headers.emplace_back("Authorization", "Bearer " + *secret);
    return http_request(port_, "GET", path, headers);
  }
  static std::string summary(const HttpReply& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200 || !body.contains("error")) return std::to_string(r.status);
    return std::to_string(r.status) + " " + body["error"]["type"].get<std::string>() + " " +
           body["error"]["message"].get<std::string>();
  }

  test::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> secs_ = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  // The rate windows' clock, moved by hand.
  std::shared_ptr<std::atomic<std::int64_t>> mono_ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<AppStore> store_;
  std::shared_ptr<AppStore> other_;
  std::shared_ptr<AuthManager> manager_;
  std::shared_ptr<LocalServerState> state_;
  std::uint16_t port_ = 0;
};

TEST_F(KeyRoutesHttp, AuthorisationMatrix) {
  using P = KeyPermission;
  std::string revoked_id, suspended_id;
  const auto user = key({P::Inference});
  const auto admin = key({P::SystemConfig, P::Inference});
  const auto revoked = key({P::FullAccess}, 100, std::nullopt, std::nullopt, &revoked_id);
  ASSERT_TRUE(manager_->revoke_key(revoked_id).ok());
  const auto expiring = key({P::FullAccess}, 100, std::nullopt, 1);
  const auto suspended = key({P::FullAccess}, 100, std::nullopt, std::nullopt, &suspended_id);
  // Another process suspends a key; this one sees it on the next request.
  exec_sql(*other_, "UPDATE api_keys SET status = 'suspended' WHERE key_id = '" + suspended_id + "'");
  const auto trainer = key({P::Training});
  const auto quota_admin = key({P::FullAccess}, 100, 1);
  const auto rate_admin = key({P::FullAccess}, 1);
  for (const auto& s : {quota_admin, rate_admin}) ASSERT_EQ(get("/__test/protected", s).status, 200);
  *secs_ += 86'400 + 1;  // past the expiring key's last valid second

  const std::string invalid = "401 authentication_error Invalid API key";
  struct Case {
    const char* what;
    std::optional<std::string> secret;
    std::string protected_route;
    std::string admin_route;
  };
  const Case cases[] = {
      {"absent", std::nullopt,
       "401 authentication_error API key required: send header Authorization: Bearer <your_api_key>",
       "401 authentication_error API key required: send header Authorization: Bearer <your_api_key>"},
      {"malformed", std::string("not-a-key"), invalid, invalid},
      {"unknown", std::string("sk-00000000000000000000000000000000"), invalid, invalid},
      {"revoked", revoked, invalid, invalid},
      {"expired", expiring, invalid, invalid},
      {"suspended", suspended, invalid, invalid},
      {"wrong permission", trainer, "403 permission_denied Insufficient permissions",
       "403 permission_denied Insufficient permissions"},
      {"over quota", quota_admin, "429 quota_exceeded API key request quota exceeded", "200"},
      {"rate limited", rate_admin, "429 rate_limit_error Rate limit exceeded", "200"},
      {"allowed", admin, "200", "200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(get("/__test/protected", c.secret)), c.protected_route) << c.what;
    EXPECT_EQ(summary(get("/api/v1/keys", c.secret)), c.admin_route) << c.what;
  }
  EXPECT_EQ(summary(get("/api/v1/keys", user)), "403 permission_denied Insufficient permissions");
  // The expiry reached the table as a status.
  ASSERT_TRUE(manager_->flush().ok());
  EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys WHERE status = 'expired'"), 1);
}

TEST_F(KeyRoutesHttp, AdminRoutesOverHttp) {
  const auto admin = key({KeyPermission::FullAccess});
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  auto created = http_request(port_, "POST", "/api/v1/keys", auth,
                              std::string_view(R"({"name": " svc ", "permissions": ["Inference"], "rate_limit": 0})"));
  ASSERT_EQ(created.status, 200) << created.body;
  auto body = nlohmann::json::parse(created.body);
  EXPECT_EQ(body.size(), 3u);
  const std::string id = body["key_id"];
  const std::string secret = body["key"];
  EXPECT_EQ(summary(get("/__test/protected", secret)), "200");

  auto view = http_request(port_, "GET", "/api/v1/keys/%20" + id + "%20", auth);
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.body.find(secret.substr(3)), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(view.body)["rate_limit"], 100);

  // A body of the wrong shape is the body reader's plain text, its lead said once.
  struct Wrong {
    const char* method;
    std::string path;
    std::string_view body;
    const char* text;
  };
  for (const auto& w : {Wrong{"PUT", "/api/v1/keys/" + id, R"({"rate_limit": -1})",
                              "rate_limit: invalid value, expected an unsigned integer (u32)"},
                        Wrong{"POST", "/api/v1/keys", R"({"name": 5})", "name: invalid type, expected a string"},
                        Wrong{"POST", "/api/v1/keys", R"(["svc"])", "expected an object"}}) {
    auto rejected = http_request(port_, w.method, w.path, auth, w.body);
    EXPECT_EQ(rejected.status, 422) << w.body;
    EXPECT_EQ(rejected.body, std::string("Failed to deserialize the JSON body into the target type: ") + w.text);
  }
  auto updated = http_request(port_, "PUT", "/api/v1/keys/" + id, auth, std::string_view("{}"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(nlohmann::json::parse(updated.body)["ok"], true);

  auto rotated = http_request(port_, "POST", "/api/v1/keys/" + id + "/rotate", auth);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string new_secret = nlohmann::json::parse(rotated.body)["key"];
  EXPECT_EQ(get("/__test/protected", secret).status, 401);
  EXPECT_EQ(get("/__test/protected", new_secret).status, 200);
  // An unknown key id is not found on every route that names one, never "done".
  struct Unknown {
    const char* method;
    const char* path;
    std::optional<std::string_view> body;
  };
  for (const auto& [method, path, body] : {Unknown{"GET", "/api/v1/keys/nope", std::nullopt},
                                           Unknown{"PUT", "/api/v1/keys/nope", "{}"},
                                           Unknown{"POST", "/api/v1/keys/nope/rotate", std::nullopt},
                                           Unknown{"POST", "/api/v1/keys/nope/revoke", std::nullopt},
                                           Unknown{"DELETE", "/api/v1/keys/nope", std::nullopt}}) {
    auto missing = http_request(port_, method, path, auth, body);
    EXPECT_EQ(summary(missing), "404 invalid_request_error Unknown key_id 'nope'") << method << " " << path;
    EXPECT_NE(missing.body.find(R"("code":"key_not_found")"), std::string::npos) << missing.body;
  }

  EXPECT_EQ(http_request(port_, "POST", "/api/v1/keys/" + id + "/revoke", auth).body,
            R"({"key_id":")" + id + R"(","ok":true,"status":"revoked"})");
  EXPECT_EQ(get("/__test/protected", new_secret).status, 401);
  EXPECT_EQ(http_request(port_, "DELETE", "/api/v1/keys/" + id, auth).body,
            R"({"deleted":true,"key_id":")" + id + R"(","ok":true})");
  auto list = http_request(port_, "GET", "/api/v1/keys", auth);
  EXPECT_EQ(nlohmann::json::parse(list.body).size(), 1u);
  for (const auto& s : {secret, new_secret}) EXPECT_EQ(list.body.find(s.substr(3)), std::string::npos);
}

// Every text stored with a key has a bound: over it the create route answers
// 400 naming the field and stores nothing, at it the key is made. A key an
// older build stored over a bound still works.
TEST_F(KeyRoutesHttp, KeyTextsAreBounded) {
  const auto admin = key({KeyPermission::FullAccess});
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto models = [](std::size_t n, std::size_t bytes) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      out.push_back(id + std::string(bytes - id.size(), 'm'));
    }
    return out;
  };
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  const Case cases[] = {
      {{{"name", repeat("密", 129)}}, "name is too long: 129 characters, at most 128"},
      {{{"name", "k"}, {"description", repeat("é", 1025)}}, "description is too long: 1025 characters, at most 1024"},
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({"a", std::string(257, 'm')})}},
       "an allowed_models entry is too long: 257 bytes, at most 256"},
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({std::string(4 << 20, 'm')})}},
       "an allowed_models entry is too long: 4194304 bytes, at most 256"},
      {{{"name", "k"}, {"allowed_models", models(257, 4)}}, "allowed_models has too many entries: 257, at most 256"},
  };
  for (const Case& c : cases) {
    auto reply = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(c.body.dump()));
    EXPECT_EQ(summary(reply), "400 invalid_request_error " + c.error);
  }
  EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys"), 1);

  const nlohmann::json at_bounds = {{"name", repeat("密", 128)},
                                    {"description", repeat("é", 1024)},
                                    {"allowed_models", models(256, 256)}};
  auto created = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(at_bounds.dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["key_id"];
  auto view = http_request(port_, "GET", "/api/v1/keys/" + id, auth);
  ASSERT_EQ(view.status, 200);
  auto stored = nlohmann::json::parse(view.body)["allowed_models"].get<std::vector<std::string>>();
  auto sent = models(256, 256).get<std::vector<std::string>>();
  std::sort(stored.begin(), stored.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(stored, sent);

  // Written by an older build: a 300-character name and 300 models.
  const std::string secret = generate_api_key_secret();
  exec_sql(*other_, "INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, created_at, usage_count, "
                    "rate_limit, allowed_models_json) VALUES ('old', '" + hash_api_key(secret) + "', '" +
                        std::string(300, 'n') + "', '[\"inference\"]', 'active', 1, 0, 60, '" + models(300, 8).dump() +
                        "')");
  EXPECT_EQ(summary(get("/__test/protected", secret)), "200");
  view = http_request(port_, "GET", "/api/v1/keys/old", auth);
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(nlohmann::json::parse(view.body)["name"], std::string(300, 'n'));
}

// A full rate window answers 429 with the whole seconds until it opens again,
// so a client that waits that long gets through; an exhausted quota, which no
// wait within its period mends, names no wait.
TEST_F(KeyRoutesHttp, RetryAfterNamesTheWaitUntilTheWindowOpens) {
  const auto limited = key({KeyPermission::Inference}, 1);
  const auto spent = key({KeyPermission::Inference}, 100, 1);
  ASSERT_EQ(get("/__test/protected", limited).status, 200);
  ASSERT_EQ(get("/__test/protected", spent).status, 200);
  struct Case {
    const char* what;
    std::int64_t advance_ms;
    std::string secret;
    std::optional<std::string> retry_after;
  };
  const Case cases[] = {
      {"window just filled", 0, limited, "60"},
      {"20.5 s into the window", 20'500, limited, "40"},
      {"59.9 s into the window", 39'400, limited, "1"},
      {"quota spent", 0, spent, std::nullopt},
  };
  for (const Case& c : cases) {
    *mono_ms_ += c.advance_ms;
    auto reply = get("/__test/protected", c.secret);
    EXPECT_EQ(reply.status, 429) << c.what;
    EXPECT_EQ(reply.header("retry-after"), c.retry_after) << c.what;
  }
  *mono_ms_ += 100;  // 60 s after the window began
  EXPECT_EQ(get("/__test/protected", limited).status, 200);
  EXPECT_EQ(get("/__test/protected", spent).status, 429);
}

// A list of blank allowed_models entries only would become the empty list,
// which opens every model; control characters have no place in a key's
// texts. Each is refused with 400 naming the field, and nothing is stored.
// Blank entries beside a real one are dropped.
TEST_F(KeyRoutesHttp, BlankModelEntriesAndControlCharactersAreRefused) {
  const auto admin = key({KeyPermission::FullAccess});
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  const std::string blank = "allowed_models must not contain a blank entry";
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  const Case cases[] = {
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({""})}}, blank},
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({"  "})}}, blank},
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({"", " \t"})}}, blank},
      {{{"name", std::string("a\0b", 3)}}, "name must not contain control characters"},
      {{{"name", "k\x7f"}}, "name must not contain control characters"},
      {{{"name", "k"}, {"description", "red \x1b[31m text"}}, "description must not contain control characters"},
      {{{"name", "k"}, {"allowed_models", nlohmann::json::array({"org/\xc2\x85tiny"})}},
       "an allowed_models entry must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto reply = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(c.body.dump()));
    EXPECT_EQ(summary(reply), "400 invalid_request_error " + c.error) << c.body.dump();
  }
  EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys"), 1);
  // Text that only looks unusual is still a key's own.
  const nlohmann::json fine = {{"name", "ключ 鍵"}, {"allowed_models", nlohmann::json::array({" org/tiny "})}, {"description", "é"}};
  auto created = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(fine.dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(query_text(*other_, "SELECT allowed_models_json FROM api_keys WHERE name = 'ключ 鍵'"), R"(["org/tiny"])");
  const nlohmann::json padded = {{"name", "padded"}, {"allowed_models", nlohmann::json::array({" m1 ", "", "m1"})}};
  created = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(padded.dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(query_text(*other_, "SELECT allowed_models_json FROM api_keys WHERE name = 'padded'"), R"(["m1"])");
}

// While another program holds the database past the busy wait, every key
// change is answered 503 with Retry-After and the reason, and is neither
// shown nor stored, then or by a later save. Twenty callers at once all get
// that answer without each waiting out the lock in turn.
TEST_F(KeyRoutesHttp, KeyChangesRefusedWhileTheDatabaseIsHeldAreNeverStored) {
  const auto admin = key({KeyPermission::FullAccess});
  std::string victim_id;
  const auto victim = key({KeyPermission::Inference}, 100, std::nullopt, std::nullopt, &victim_id);
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  auto expect_busy = [](const HttpReply& reply, const std::string& what) {
    EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
    EXPECT_EQ(reply.header("retry-after"), "1") << what;
    EXPECT_NE(reply.body.find(R"("type":"service_unavailable")"), std::string::npos) << what << ": " << reply.body;
    EXPECT_NE(reply.body.find("database is locked"), std::string::npos) << what << ": " << reply.body;
  };
  {
    HeldDatabase held(dir_.path());
    struct Change {
      const char* method;
      std::string path;
      std::optional<std::string_view> body;
    };
    const Change changes[] = {
        {"POST", "/api/v1/keys", R"({"name": "made-while-locked"})"},
        {"POST", "/api/v1/keys/" + victim_id + "/revoke", std::nullopt},
        {"DELETE", "/api/v1/keys/" + victim_id, std::nullopt},
        {"POST", "/api/v1/keys/" + victim_id + "/rotate", std::nullopt},
        {"PUT", "/api/v1/keys/" + victim_id, R"({"rate_limit": 7})"},
    };
    for (const Change& c : changes) {
      expect_busy(http_request(port_, c.method, c.path, auth, c.body), std::string(c.method) + " " + c.path);
    }
    std::vector<std::thread> crowd;
    std::vector<HttpReply> replies(20);
    for (auto& reply : replies) {
      crowd.emplace_back([&] {
        reply = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(R"({"name": "crowd"})"));
      });
    }
    for (auto& t : crowd) t.join();
    for (const auto& reply : replies) expect_busy(reply, "one of twenty");
    // What this process shows is what is stored.
    auto view = nlohmann::json::parse(http_request(port_, "GET", "/api/v1/keys/" + victim_id, auth).body);
    EXPECT_EQ(view["status"], "active");
    EXPECT_EQ(view["rate_limit"], 100);
    EXPECT_EQ(get("/__test/protected", victim).status, 200);
  }
  // A client that honours Retry-After gets through once the lock is gone.
  HttpReply after;
  for (int attempt = 0; attempt < 30; ++attempt) {
    after = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(R"({"name": "after"})"));
    if (after.status != 503) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(after.header("retry-after").value_or("1"))));
  }
  ASSERT_EQ(after.status, 200) << after.body;
  ASSERT_TRUE(manager_->flush().ok());
  manager_->shutdown();
  EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys WHERE name IN ('made-while-locked', 'crowd')"), 0);
  EXPECT_EQ(query_text(*other_, "SELECT status || ' ' || rate_limit FROM api_keys WHERE key_id = '" + victim_id + "'"),
            "active 100");
  EXPECT_EQ(get("/__test/protected", victim).status, 200);
}

// With usage counted and waiting to be saved (every request below counts
// one for the admin key), a change that comes right after another found the
// database held is answered at once, in the words of its own step: the
// background save neither queues the changes behind its own busy waits nor
// forgets that the database is held.
TEST_F(KeyRoutesHttp, ChangesAfterAHeldDatabaseRefusalAreAnsweredAtOnce) {
  const auto admin = key({KeyPermission::FullAccess});
  std::string victim;
  key({KeyPermission::Inference}, 100, std::nullopt, std::nullopt, &victim);
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  HeldDatabase held(dir_.path());
  auto first = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(R"({"name": "first"})"));
  EXPECT_EQ(first.status, 503) << first.body;
  struct Change {
    const char* method;
    std::string path;
    std::optional<std::string_view> body;
    const char* reason;
  };
  const Change changes[] = {
      {"POST", "/api/v1/keys/" + victim + "/revoke", std::nullopt, "set api_key status: database is locked"},
      {"PUT", "/api/v1/keys/" + victim, R"({"rate_limit": 7})", "update api_key: database is locked"},
      {"DELETE", "/api/v1/keys/" + victim, std::nullopt, "delete api_key: database is locked"},
      {"POST", "/api/v1/keys", R"({"name": "second"})", "upsert api_key: database is locked"},
  };
  for (const Change& c : changes) {
    const auto asked = std::chrono::steady_clock::now();
    auto reply = http_request(port_, c.method, c.path, auth, c.body);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.status, 503) << c.method << " " << c.path << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    // At once: well within the 5 s busy wait, even on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.method << " " << c.path;
  }
}

// A key change that the disk refuses (here a file-size limit the database
// cannot grow past) is the server's failure: 500 with the reason, nothing
// stored, and the next change after the fault works.
TEST_F(KeyRoutesHttp, AKeyChangeTheDiskRefusesIsAServerError) {
  const auto admin = key({KeyPermission::FullAccess});
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  const auto wal = dir_.path() / (std::string(kAppStoreFileName) + "-wal");
  HttpReply refused;
  {
    test::FileSizeLimit limit(std::filesystem::file_size(wal));
    refused = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(R"({"name": "too-big"})"));
  }
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_FALSE(refused.header("retry-after"));
  EXPECT_NE(refused.body.find(R"("type":"server_error")"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("upsert api_key"), std::string::npos) << refused.body;
  auto listed = nlohmann::json::parse(http_request(port_, "GET", "/api/v1/keys", auth).body);
  EXPECT_EQ(listed.size(), 1u);
  auto after = http_request(port_, "POST", "/api/v1/keys", auth, std::string_view(R"({"name": "after"})"));
  EXPECT_EQ(after.status, 200) << after.body;
  ASSERT_TRUE(manager_->flush().ok());
  EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys WHERE name = 'too-big'"), 0);
}

// Two thousand keys, changed by another process between requests one at a
// time, in bursts and past what the change log keeps: each request is
// answered from the row as the table holds it, and counted usage reaches the
// table once.
TEST_F(KeyRoutesHttp, ManyKeysFollowAnotherProcessesChanges) {
  constexpr int kKeys = 2000;
  std::vector<std::string> secrets;
  ApiKeyMap rows;
  for (int i = 0; i < kKeys; ++i) {
    secrets.push_back(generate_api_key_secret());
    APIKey k;
    k.key_id = "k" + std::to_string(i);
    k.key_hash = hash_api_key(secrets.back());
    k.name = k.key_id;
    k.permissions = {KeyPermission::Inference};
    k.created_at = 1;
    k.rate_limit = 1000;
    rows.emplace(k.key_id, k);
  }
  ASSERT_TRUE(*other_->insert_api_keys_if_empty(rows));
  auto status = [&](int i) { return get("/__test/protected", secrets[i]).status; };
  for (int i : {0, 777, 1999}) EXPECT_EQ(status(i), 200) << i;

  // One row at a time.
  ASSERT_TRUE(*other_->set_api_key_status("k777", KeyStatus::Revoked));
  EXPECT_EQ(status(777), 401);
  ASSERT_TRUE(*other_->delete_api_key("k0"));
  EXPECT_EQ(status(0), 401);
  APIKey added = rows.at("k0");
  added.key_id = "added";
  ASSERT_TRUE(other_->upsert_api_key(added).ok());
  EXPECT_EQ(status(0), 200);  // the same secret, now on the new row
  EXPECT_EQ(status(778), 200);

  // A burst over every row, then more changes than the log keeps.
  exec_sql(*other_, "UPDATE api_keys SET status = 'suspended' WHERE CAST(substr(key_id, 2) AS INTEGER) % 2 = 1");
  EXPECT_EQ(status(779), 401);
  EXPECT_EQ(status(780), 200);
  for (int round = 0; round < 3; ++round) exec_sql(*other_, "UPDATE api_keys SET status = 'active'");
  EXPECT_LE(query_int(*other_, "SELECT COUNT(*) FROM api_key_changes"), 4096);
  ASSERT_TRUE(*other_->set_api_key_status("k1999", KeyStatus::Revoked));
  EXPECT_EQ(status(1999), 401);
  EXPECT_EQ(status(779), 200);
  EXPECT_EQ(status(777), 200);

  // Usage counted here reaches the table once, also with re-reads in between.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status(1500), 200);
    ASSERT_TRUE(manager_->flush().ok());
    exec_sql(*other_, "UPDATE api_keys SET rate_limit = rate_limit WHERE key_id = 'k1500'");
  }
  EXPECT_EQ(query_int(*other_, "SELECT usage_count FROM api_keys WHERE key_id = 'k1500'"), 3);
  EXPECT_EQ(manager_->get_key_clone("k1500")->usage_count, 3u);
  EXPECT_EQ(manager_->list_keys().size(), static_cast<std::size_t>(kKeys));
}

TEST_F(KeyRoutesHttp, AKeyGrantsOnlyWhatItHolds) {
  // A system-configuration key may manage keys, but not hand out full access:
  // neither by creating such a key nor by taking over one (a rotation returns
  // its secret, a limits change revives or widens it).
  const auto admin = key({KeyPermission::SystemConfig});
  std::string full_id;
  (void)key({KeyPermission::FullAccess}, 100, std::nullopt, std::nullopt, &full_id);
  std::string peer_id;
  (void)key({KeyPermission::SystemConfig, KeyPermission::Inference}, 100, std::nullopt, std::nullopt, &peer_id);
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/v1/keys", R"({"name":"x","permissions":["fullaccess"]})", 403},
      {"POST", "/api/v1/keys", R"({"name":"x","permissions":["inference","systemconfig"]})", 403},
      {"POST", "/api/v1/keys", R"({"name":"x","permissions":["systemconfig"]})", 200},
      {"POST", "/api/v1/keys/" + full_id + "/rotate", std::nullopt, 403},
      {"PUT", "/api/v1/keys/" + full_id, R"({"expires_in_days_update":30})", 403},
      {"POST", "/api/v1/keys/" + peer_id + "/rotate", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or(""));
    auto reply = c.body ? http_request(port_, c.method, c.path, auth, std::string_view(*c.body))
                        : http_request(port_, c.method, c.path, auth);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_NE(reply.body.find("permission_denied"), std::string::npos) << reply.body;
    }
  }
  // What it holds itself it may still manage.
  std::string own_id;
  (void)key({KeyPermission::SystemConfig}, 100, std::nullopt, std::nullopt, &own_id);
  EXPECT_EQ(http_request(port_, "POST", "/api/v1/keys/" + own_id + "/rotate", auth).status, 200);
}

TEST_F(KeyRoutesHttp, KeyIsCheckedBeforeTheBodyIsRead) {
  // A head declaring 30 MiB is answered at once (the body is never sent),
  // with the handler's own 401, and the connection closes.
  const std::string required =
      R"({"error":{"message":"API key required: send header Authorization: Bearer <your_api_key>","type":"authentication_error","code":"invalid_api_key"}})";
  const std::string invalid =
      R"({"error":{"message":"Invalid API key","type":"authentication_error","code":"invalid_api_key"}})";
  const auto inference_only = key({KeyPermission::Inference});
  struct Case {
    const char* path;
    std::optional<std::string> authorization;
    int status;
    std::string body;  // empty: only the status is checked
  };
  const Case cases[] = {
      {"/v1/chat/completions", std::nullopt, 401, required},
      {"/v1/chat/completions", "Bearer sk-00000000000000000000000000000000", 401, invalid},
      {"/api/v1/keys", std::nullopt, 401, required},
      {"/api/v1/keys", "Bearer " + inference_only, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.authorization.value_or("(no key)"));
    test::HttpConnection conn(port_);
    std::string head = std::string("POST ") + c.path +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n";
    if (c.authorization) head += "Authorization: " + *c.authorization + "\r\n";
    conn.send(head + "\r\n");
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_TRUE(conn.peer_closed());
  }
}

TEST_F(KeyRoutesHttp, EveryRouteTakingABodyRefusesAKeylessCallerUnread) {
  // Walks the router's own table, so a route added later cannot miss the
  // check: every route that reads a body needs a key, and a caller without a
  // usable one is answered from the head alone (30 MiB declared, none sent).
  const Router router = build_routes(ApiServerState{});
  std::size_t body_routes = 0;
  for (const Route* route : router.routes()) {
    if (route->body == BodyKind::None) continue;
    ++body_routes;
    std::string path = route->pattern;
    if (auto at = path.find(":key_id"); at != std::string::npos) path.replace(at, 7, "some-key");
    for (const std::optional<std::string>& authorization :
         {std::optional<std::string>{}, std::optional<std::string>{"Bearer sk-00000000000000000000000000000000"}}) {
      SCOPED_TRACE(route->method + " " + path + " " + authorization.value_or("(no key)"));
      test::HttpConnection conn(port_);
      std::string head = route->method + " " + path +
                         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n";
      if (authorization) head += "Authorization: " + *authorization + "\r\n";
      conn.send(head + "\r\n");
      auto reply = conn.read_reply();
      EXPECT_EQ(reply.status, 401) << reply.body;
      EXPECT_NE(reply.body.find("authentication_error"), std::string::npos) << reply.body;
      EXPECT_TRUE(conn.peer_closed());
    }
  }
  EXPECT_GT(body_routes, 0u);
}

// The API served over TLS, as the remote server serves it, with `handles`.
class HttpsApi {
 public:
  HttpsApi(ServerHandles handles, std::shared_ptr<TlsContextSlot> tls) {
    auto listener = TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = listener->port();
    auto service = std::make_shared<const HttpService>(build_router(build_server_state(std::move(handles))));
    auto [trigger, signal] = make_shutdown_signal();
    trigger_.emplace(std::move(trigger));
    boost::asio::co_spawn(ioc_, serve_https(std::move(*listener), std::move(service), std::move(tls), std::move(signal)),
                          boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HttpsApi() {
    trigger_.reset();  // fires
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  std::optional<ShutdownTrigger> trigger_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Sends `request` whole, ends the input (as `nc -N` does) and reads until the
// server closes the connection: everything it answered.
std::string send_and_end_input(std::uint16_t port, const std::string& request) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return {};
  std::string out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The status and JSON body of one answer read whole.
struct Answer {
  int status = 0;
  nlohmann::json body;
};
Answer answer_of(const std::string& raw) {
  Answer out;
  const auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return out;
  out.status = std::atoi(raw.c_str() + 9);
  out.body = nlohmann::json::parse(raw.substr(head_end + 4), nullptr, false);
  return out;
}

// A client may end its input as soon as its request is sent (`nc -N`, socat)
// and read the answer after: every route that changes what is stored
// finishes and answers, over HTTP and over TLS, and the answer reports what
// the table holds (a created key's secret among it). Each change is asked
// several times, as such a client lost the answer only now and then.
TEST_F(KeyRoutesHttp, AClientThatEndsItsInputGetsTheAnswerOfEveryChange) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TestCa ca;
  test::TempDir tls_dir;
  ca.issue(tls_dir / "chain.pem", tls_dir / "key.pem", 5151);
  auto tls = TlsContextSlot::create(test::read_file(tls_dir / "chain.pem"), test::read_file(tls_dir / "key.pem"));
  ASSERT_TRUE(tls) << tls.error();
  HttpsApi https(ServerHandles{manager_, state_->served_model_ids(), nullptr, store_, nullptr, nullptr}, *tls);
  state_->served_model_ids()->replace({"org/tiny"});
  const auto admin = key({KeyPermission::FullAccess}, 100'000);
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  using nlohmann::json;
  auto stored = [&](const std::string& id, const std::string& column) {
    return query_text(*other_, "SELECT " + column + " FROM api_keys WHERE key_id = '" + id + "'");
  };
  struct Change {
    const char* method;
    std::string path;  // ":id" stands for the id of a key made for the change
    std::optional<std::string> body;
    std::function<void(const json& answer, const std::string& id)> check;
  };
  const Change changes[] = {
      {"POST", "/api/v1/keys", R"({"name": "ended"})",
       [&](const json& a, const std::string&) {
         const std::string secret = a.value("key", "");
         EXPECT_EQ(stored(a.value("key_id", ""), "status || ' ' || key_hash"), "active " + hash_api_key(secret));
       }},
      {"PUT", "/api/v1/keys/:id", R"({"rate_limit": 7})",
       [&](const json& a, const std::string& id) {
         EXPECT_EQ(a["key"]["rate_limit"], 7);
         EXPECT_EQ(stored(id, "rate_limit"), "7");
       }},
      {"POST", "/api/v1/keys/:id/revoke", std::nullopt,
       [&](const json& a, const std::string& id) {
         EXPECT_EQ(a["status"], "revoked");
         EXPECT_EQ(stored(id, "status"), "revoked");
       }},
      {"POST", "/api/v1/keys/:id/rotate", std::nullopt,
       [&](const json& a, const std::string& id) {
         EXPECT_EQ(stored(id, "key_hash"), hash_api_key(a.value("key", "")));
       }},
      {"DELETE", "/api/v1/keys/:id", std::nullopt,
       [&](const json& a, const std::string& id) {
         EXPECT_EQ(a["deleted"], true);
         EXPECT_EQ(query_int(*other_, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + id + "'"), 0);
       }},
      {"POST", "/v1/models/load", R"({"model": "org/tiny"})",
       [](const json& a, const std::string&) { EXPECT_EQ(a["model"], "org/tiny"); }},
      {"POST", "/v1/models/unload", std::nullopt,
       [](const json& a, const std::string&) { EXPECT_EQ(a["success"], true); }},
      {"PUT", "/api/v1/runtime/loaded-model", R"({"model_id": "org/tiny"})",
       [](const json& a, const std::string&) { EXPECT_EQ(a["loaded_model_id"], "org/tiny"); }},
      {"PUT", "/api/v1/runtime/inference-backend", R"({"backend": "legacy"})",
       [](const json& a, const std::string&) {
         EXPECT_EQ(a["inference_backend"], "legacy");
         EXPECT_EQ(a["persisted"], true);
       }},
  };
  constexpr int kRounds = 3;
  for (const bool over_tls : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      for (const Change& c : changes) {
        std::string id;
        (void)key({KeyPermission::Inference}, 100, std::nullopt, std::nullopt, &id);
        std::string path = c.path;
        if (auto at = path.find(":id"); at != std::string::npos) path.replace(at, 3, id);
        SCOPED_TRACE(std::string(over_tls ? "https " : "http ") + c.method + " " + path);
        const auto request = test::build_request(c.method, path, auth, c.body);
        std::string raw;
        if (over_tls) {
          test::ReadPace pace;
          pace.end_input = true;
          const auto x = test::tls_exchange(https.port(), ca.root_file(), request, std::nullopt, pace);
          ASSERT_TRUE(x.connected) << x.error;
          raw = x.response;
        } else {
          raw = send_and_end_input(port_, request);
        }
        const auto answer = answer_of(raw);
        EXPECT_EQ(answer.status, 200) << "answered: " << raw.substr(0, 300);
        if (answer.status == 200) c.check(answer.body, id);
      }
    }
  }
}

TEST(LocalServerHttp, ServerWithoutManagerAndBusyPortAndStop) {
  test::TempDir dir;
  auto store = *open_app_store(dir.path());
  auto state = new_local_server_state(nullptr, store, nullptr, nullptr, add_protected_route);
  boost::asio::io_context ioc;
  auto busy = TcpListener::bind(ioc, "127.0.0.1", 0);
  ASSERT_TRUE(busy.ok());
  state->restore_listen("127.0.0.1", busy->port());
  auto refused = state->start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(state->status().running);

  state->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(state->start().ok());
  const auto port = state->status().port;
  EXPECT_TRUE(state->status().running);
  EXPECT_EQ(http_request(port, "GET", "/__test/protected").body, R"({"key_id":"anonymous"})");
  auto admin = http_request(port, "GET", "/api/v1/keys");
  EXPECT_EQ(admin.status, 503);
  EXPECT_NE(admin.body.find("key_admin_unavailable"), std::string::npos);
  EXPECT_FALSE(admin.header("retry-after")) << "no wait makes key management appear";

  ASSERT_TRUE(state->restart().ok());
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
  state->stop();
  EXPECT_FALSE(state->status().running);
  EXPECT_THROW(test::HttpConnection{port}, std::runtime_error);
}

}  // namespace
}  // namespace norvix
