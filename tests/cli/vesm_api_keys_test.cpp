// `vesm api-key ...` against the shared database, with this test process
// holding its own key manager on the same data directory, as the desktop
// program would: what vesm changes is what the other process enforces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/startup_restore.h"
#include "auth/auth_manager.h"
#include "cli/run_vesm.h"
#include "commands/dispatch_harness.h"
#include "server/error_response.h"
#include "server/local_server_runner.h"
#include "server/request_auth.h"
#include "storage/app_store.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::test {

using norvix::test::http_request;
namespace {

class VesmApiKeys : public ::testing::Test {
 protected:
  VesmHome home;
  std::filesystem::path data = home.home() / ".local/share/com.norvix";

  // "  key_id: X" / "  key:    Y" of the create answer.
  static std::string field(const std::string& out, const std::string& label) {
    const auto at = out.find(label);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return {};
    const auto start = at + label.size();
    return out.substr(start, out.find('\n', start) - start);
  }

  // This test process as the other program on vesm's data: its own store and
  // key manager, and a running server with the key routes and one route that
  // needs an "inference" key; `admin` is a full-access key vesm made.
  struct OtherProcess {
    std::shared_ptr<AppStore> store;
    std::shared_ptr<AuthManager> manager;
    std::shared_ptr<LocalServerState> server;
    std::string admin;
    ~OtherProcess() {
      if (server) server->stop();
    }
    HttpReply as_admin(const std::string& method, const std::string& path, const std::string& body = "") const {
      return http_request(server->status().port, method, path,
                          {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}},
                          std::string_view(body));
    }
  };
  void start_other_process(OtherProcess& other);  // under ASSERT_NO_FATAL_FAILURE
};

// Standard outputs that take nothing: a full device, a pipe whose reader went away.
struct Sink {
  const char* name;
  std::string reason;
  std::function<int()> open;
};
const Sink kSinks[] = {
    {"/dev/full", "No space left on device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
    {"closed pipe", "Broken pipe",
     [] {
       int ends[2] = {-1, -1};
       EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
       ::close(ends[0]);
       return ends[1];
     }},
};

TEST_F(VesmApiKeys, LifecycleSeenByAnotherProcess) {
  auto r = run_vesm({"api-key", "create", "-n", " ci key ", "-p", " Inference ,,FULLACCESS,inference", "-m", " a, ,b",
                     "-d", "   ", "--rate-limit", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = field(r.out, "  key_id: ");
  const std::string secret = field(r.out, "  key:    ");
  EXPECT_EQ(r.out, "API Key 已写入数据库:\n  key_id: " + id + "\n  key:    " + secret +
                       "\n⚠ 请妥善保存，关闭终端后完整密钥仅可通过轮换再次获得。\n");
  EXPECT_EQ(r.err.find(secret), std::string::npos) << "the secret must not reach the log";

  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  auto other = std::make_shared<AuthManager>(*store);
  ASSERT_TRUE(other->load_key_state().ok());
  EXPECT_TRUE(other->verify_key(secret, KeyPermission::SystemConfig).ok());

  r = run_vesm({"api-key", "info", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["name"], "ci key");
  EXPECT_EQ(info["permissions"], nlohmann::json({"inference", "fullaccess"}));
  EXPECT_EQ(info["allowed_models"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(info["rate_limit"], 7);
  EXPECT_TRUE(info["description"].is_null());
  EXPECT_FALSE(info.contains("key"));

  r = run_vesm({"api-key", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "key_id         name                     status       rpm        models\n" + std::string(90, '-') +
                       "\n" + id.substr(0, 13) + "… ci key                   Active       7          a,b\n");

  r = run_vesm({"api-key", "revoke", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已撤销: " + id + "\n");
  // The other process refuses the key on its next check, and its own saves
  // do not bring it back.
  EXPECT_FALSE(other->verify_key(secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(other->flush().ok());
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)[0]["status"], "revoked");

  r = run_vesm({"api-key", "rotate", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("新密钥: sk-")) << r.out;

  r = run_vesm({"api-key", "delete", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已删除: " + id + "\n");
  EXPECT_FALSE(other->get_key_clone(id).has_value() && other->verify_key(secret, KeyPermission::Inference).ok());
  r = run_vesm({"api-key", "info", id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "未找到 key_id: " + id + "\n");
}

// One route that needs an "inference" key.
void add_protected_route(Router& router, const ApiServerState& state) {
  router.get("/__test/protected", [state](HttpRequest& req) -> Awaitable<HttpResponse> {
    auto principal = co_await authorize_request(state, req, KeyPermission::Inference);
    if (!principal) co_return error_response(principal.error());
    co_return json_response({{"key_id", principal->key_id}});
  });
}

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  auto listener = TcpListener::bind(ioc, "127.0.0.1", 0);
  return listener ? listener->port() : 0;
}

void VesmApiKeys::start_other_process(OtherProcess& other) {
  auto r = run_vesm({"api-key", "create", "-n", "admin", "-p", "fullaccess"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  other.admin = field(r.out, "  key:    ");
  // OpenSSL sets itself up on first use; let that happen on this thread rather
  // than on a server pool thread, whose one-time state LeakSanitizer reports.
  (void)hash_api_key("");
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  other.store = *store;
  other.manager = std::make_shared<AuthManager>(other.store);
  ASSERT_TRUE(other.manager->load_key_state().ok());
  other.server = new_local_server_state(other.manager, other.store, nullptr, nullptr, add_protected_route);
  other.server->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(other.server->start().ok());
}

// The running server of this test process serves one route that needs an
// "inference" key; vesm, another process, revokes the key in between.
TEST_F(VesmApiKeys, KeyRevokedByVesmIsRefusedByARunningServer) {
  auto r = run_vesm({"api-key", "create", "-n", "served"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = field(r.out, "  key_id: ");
  const std::string secret = field(r.out, "  key:    ");

  // OpenSSL sets itself up on first use; let that happen on this thread rather
  // than on a server pool thread, whose one-time state LeakSanitizer reports.
  (void)hash_api_key("");
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store);
  ASSERT_TRUE(manager->load_key_state().ok());
  auto server = new_local_server_state(manager, *store, nullptr, nullptr, add_protected_route);
  server->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(server->start().ok());
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + secret}};

  auto reply = http_request(server->status().port, "GET", "/__test/protected", bearer);
  EXPECT_EQ(reply.status, 200) << reply.body;

  r = run_vesm({"api-key", "revoke", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  reply = http_request(server->status().port, "GET", "/__test/protected", bearer);
  EXPECT_EQ(reply.status, 401) << reply.body;

  // A key created by vesm while the server runs is accepted on its first request.
  r = run_vesm({"api-key", "create", "-n", "late"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  reply = http_request(server->status().port, "GET", "/__test/protected",
                       {{"Authorization", "Bearer " + field(r.out, "  key:    ")}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  server->stop();
}

TEST_F(VesmApiKeys, RefusalsAndHints) {
  auto r = run_vesm({"api-key", "create", "-n", "k", "-p", "inference,admin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CLI执行失败: 未知权限: admin（可用逗号分隔多个）"), std::string::npos) << r.err;

  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");  // nothing was created

  r = run_vesm({"api-key", "create", "-n", "k"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_vesm({"api-key", "list"});
  EXPECT_TRUE(r.out.ends_with(" *\n")) << r.out;

  for (const char* verb : {"revoke", "rotate", "delete"}) {
    r = run_vesm({"api-key", verb, "no-such-id"});
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no-such-id"), std::string::npos) << r.err;
  }

  r = run_vesm({"api-key", "test", "sk-abcdefghijklmnop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "向 http://localhost:8080 校验 Key 需运行中的 HTTP 服务；CLI 未自动启动服务端点。\n"
            "（已收到 key 前缀: sk-abcdefghi…）\n");
  r = run_vesm({"api-key", "test", "abcde", "-e", "http://127.0.0.1:1234"});
  EXPECT_EQ(r.out,
            "向 http://127.0.0.1:1234 校验 Key 需运行中的 HTTP 服务；CLI 未自动启动服务端点。\n"
            "（已收到 key 前缀: abcde…）\n");
}

// A blank name and texts over their bounds are refused with the key routes'
// texts, and nothing is stored; texts at their bounds make a key.
TEST_F(VesmApiKeys, CreateRefusesBlankNamesAndTextsOverTheirBounds) {
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto model_list = [](std::size_t n, std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      out += (i ? "," : "") + id + std::string(bytes - id.size(), 'm');
    }
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-n", ""}, "name must be non-empty"},
      {{"-n", " \t "}, "name must be non-empty"},
      {{"-n", repeat("密", 129)}, "name is too long: 129 characters, at most 128"},
      {{"-n", "k", "-d", repeat("é", 1025)}, "description is too long: 1025 characters, at most 1024"},
      {{"-n", "k", "-m", "a," + std::string(257, 'm')}, "an allowed_models entry is too long: 257 bytes, at most 256"},
      {{"-n", "k", "-m", model_list(257, 4)}, "allowed_models has too many entries: 257, at most 256"},
      {{"-n", "a\x01" "b"}, "name must not contain control characters"},
      {{"-n", "k", "-d", "bell\x07"}, "description must not contain control characters"},
      {{"-n", "k", "-m", "org/\xc2\x9btiny"}, "an allowed_models entry must not contain control characters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"api-key", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_vesm(args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("CLI执行失败: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  auto r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  r = run_vesm({"api-key", "create", "-n", repeat("密", 128), "-d", repeat("é", 1024), "-m", model_list(256, 256)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_vesm({"api-key", "info", field(r.out, "  key_id: ")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["name"], repeat("密", 128));
  EXPECT_EQ(info["allowed_models"].size(), 256u);
}

// A models text that names no model means every model, as the option's help
// says ("空表示全部"); blank pieces beside a model are dropped.
TEST_F(VesmApiKeys, ModelsTextThatNamesNoModelAllowsEveryModel) {
  const std::pair<std::string, nlohmann::json> cases[] = {
      {"", nlohmann::json::array()},
      {",", nlohmann::json::array()},
      {" , ,", nlohmann::json::array()},
      {" m1 ,, m2", nlohmann::json::array({"m1", "m2"})},
  };
  for (const auto& [models, stored] : cases) {
    auto r = run_vesm({"api-key", "create", "-n", "k", "-m", models});
    ASSERT_EQ(r.exit_code, 0) << "-m '" << models << "': " << r.err;
    r = run_vesm({"api-key", "info", field(r.out, "  key_id: ")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["allowed_models"], stored) << "-m '" << models << "'";
  }
}

// One model-list rule on every road that makes a key: the key routes, the
// desktop page's command and `vesm api-key create -m` (given the entries
// joined by commas) store the same list, trimmed, blanks and repeats dropped.
TEST_F(VesmApiKeys, ModelListsAreNormalisedAlikeOnEveryRoad) {
  OtherProcess other;
  ASSERT_NO_FATAL_FAILURE(start_other_process(other));
  auto states = std::make_shared<commands::AppStates>();
  states->store = other.store;
  states->auth = other.manager;
  DispatchHarness desktop(states);

  using Models = std::vector<std::string>;
  const std::pair<std::string, std::function<std::string(const Models&, const std::string&)>> roads[] = {
      {"POST /api/v1/keys",
       [&](const Models& models, const std::string& name) {
         const nlohmann::json body = {{"name", name}, {"allowed_models", models}};
         auto reply = other.as_admin("POST", "/api/v1/keys", body.dump());
         EXPECT_EQ(reply.status, 200) << reply.body;
         return reply.status == 200 ? nlohmann::json::parse(reply.body)["key_id"].get<std::string>() : "";
       }},
      {"generate_api_key",
       [&](const Models& models, const std::string& name) {
         const auto answer = desktop.call(
             "generate_api_key", {{"name", name}, {"permissions", {"inference"}}, {"allowedModels", models}});
         EXPECT_TRUE(answer.ok) << answer.value;
         return answer.ok ? answer.value["key_id"].get<std::string>() : "";
       }},
      {"vesm api-key create -m",
       [&](const Models& models, const std::string& name) {
         std::string text;
         for (const auto& m : models) text += (&m == models.data() ? "" : ",") + m;
         auto made = run_vesm({"api-key", "create", "-n", name, "-m", text});
         EXPECT_EQ(made.exit_code, 0) << made.err;
         return made.exit_code == 0 ? field(made.out, "  key_id: ") : "";
       }},
  };
  const std::pair<Models, Models> cases[] = {
      {{" m1 ", "", "m1"}, {"m1"}},
      {{"m1", " m1", "m1 "}, {"m1"}},
      {{"b", " a ", "", "b", "a"}, {"a", "b"}},
      {{"org/tiny-4bit"}, {"org/tiny-4bit"}},
  };
  int made = 0;
  for (const auto& [road, make] : roads) {
    for (const auto& [sent, stored] : cases) {
      const std::string id = make(sent, "k" + std::to_string(made++));
      ASSERT_FALSE(id.empty()) << road;
      const auto models = nlohmann::json::parse(
          query_text(*other.store, "SELECT allowed_models_json FROM api_keys WHERE key_id = '" + id + "'"));
      EXPECT_EQ(models, nlohmann::json(stored)) << road << ": " << nlohmann::json(sent);
    }
  }
  desktop.drain();
}

// However long the answer, and whichever writer puts it out (the help text,
// a table or the JSON of 300 keys), a write that fails names its reason.
TEST_F(VesmApiKeys, ALongAnswerThatCouldNotBeWrittenOutNamesTheReason) {
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  ApiKeyMap keys;
  for (int i = 0; i < 300; ++i) {
    APIKey k;
    k.key_id = "key-" + std::to_string(i);
    k.key_hash = hash_api_key(k.key_id);
    k.name = "listed key " + std::to_string(i);
    k.permissions = {KeyPermission::Inference};
    k.created_at = 1;
    k.rate_limit = 60;
    keys.emplace(k.key_id, k);
  }
  ASSERT_TRUE((*store)->replace_all_api_keys(keys).ok());
  const std::vector<std::string> commands[] = {
      {"--help"}, {"api-key", "--help"}, {"api-key", "list"}, {"api-key", "list", "-f", "json"}};
  for (const Sink& sink : kSinks) {
    SCOPED_TRACE(sink.name);
    const int fd = sink.open();
    ASSERT_GE(fd, 0);
    for (const auto& args : commands) {
      auto r = run_vesm_writing_to(args, fd);
      EXPECT_EQ(r.exit_code, 1) << nlohmann::json(args) << ": " << r.err;
      EXPECT_NE(r.err.find("标准输出写入失败: " + sink.reason), std::string::npos) << nlohmann::json(args) << ": " << r.err;
    }
    ::close(fd);
  }
}

// A row that cannot be read (here written with the sqlite3 tool) is left out
// of the working set: every command still runs and names the row and the
// reason, a server started on the same data keeps serving the other keys, and
// `api-key delete` removes the row.
TEST_F(VesmApiKeys, DamagedRowIsNamedLeftOutAndDeletable) {
  auto r = run_vesm({"api-key", "create", "-n", "good"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string good_id = field(r.out, "  key_id: ");
  const std::string good = field(r.out, "  key:    ");
  r = run_vesm({"api-key", "create", "-n", "broken"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string broken_id = field(r.out, "  key_id: ");
  const std::string broken = field(r.out, "  key:    ");
  auto damage = [&](const std::string& id) {
    auto done = run_program("/usr/bin/sqlite3", {"sqlite3", (data / kAppStoreFileName).string(),
                                                 "UPDATE api_keys SET permissions_json = '{not json' "
                                                 "WHERE key_id = '" + id + "'"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
  };
  damage(broken_id);
  const std::string reason = "api_keys.permissions_json key_id=" + broken_id + ": ";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"api-key", "list", "-f", "json"}, std::vector<std::string>{"-v", "api-key", "list"},
        std::vector<std::string>{"api-key", "info", good_id}}) {
    SCOPED_TRACE(args[1]);
    r = run_vesm(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(broken_id.substr(0, 13)), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  }
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(nlohmann::json::parse(r.out).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(r.out)[0]["key_id"], good_id);

  // A server started on this data, as the desktop program starts: the other
  // key works, the damaged one is refused like an unknown key.
  (void)hash_api_key("");
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store);
  auto server = new_local_server_state(manager, *store, nullptr, nullptr, add_protected_route);
  restore_servers_on_startup(*manager, *server, **store);
  server->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(server->start().ok());
  auto call = [&](const std::string& secret) {
    return http_request(server->status().port, "GET", "/__test/protected", {{"Authorization", "Bearer " + secret}})
        .status;
  };
  EXPECT_EQ(call(good), 200);
  EXPECT_EQ(call(broken), 401);

  // A row damaged while the server runs drops out the same way.
  r = run_vesm({"api-key", "create", "-n", "later"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string later_id = field(r.out, "  key_id: ");
  const std::string later = field(r.out, "  key:    ");
  EXPECT_EQ(call(later), 200);
  damage(later_id);
  EXPECT_EQ(call(later), 401);
  EXPECT_EQ(call(good), 200);
  EXPECT_EQ(manager->damaged_keys().size(), 2u);

  for (const std::string& id : {broken_id, later_id}) {
    r = run_vesm({"api-key", "delete", id});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "已删除: " + id + "\n");
    EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + id + "'"), 0);
  }
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("api_keys.permissions_json"), std::string::npos) << r.err;
  EXPECT_TRUE(manager->damaged_keys().empty());
  EXPECT_EQ(call(good), 200);
  server->stop();
}

// A row whose key id another program stored as a BLOB is named in the
// start-up warning by the id's text, or by "hex:" and its bytes when that text
// is not printable; `api-key delete` takes that name, and says "deleted" only
// when a row went.
TEST_F(VesmApiKeys, RowWithABlobKeyIdIsDeletedByTheNameItsWarningGives) {
  const struct {
    const char* blob;
    const char* name;
  } cases[] = {{"x'6162636465'", "abcde"}, {"x'00ff41'", "hex:00ff41"}};
  auto r = run_vesm({"api-key", "create", "-n", "good"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& c : cases) {
    const std::string name = c.name;
    auto done = run_program("/usr/bin/sqlite3",
                            {"sqlite3", (data / kAppStoreFileName).string(),
                             std::string("INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, "
                                         "created_at, usage_count, rate_limit, allowed_models_json) VALUES (") +
                                 c.blob + ", 'h', 'blob', '[\"inference\"]', 'active', 1, 0, 60, '[]')"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    r = run_vesm({"api-key", "list", "-f", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("key_id=" + name), std::string::npos) << r.err;

    r = run_vesm({"api-key", "delete", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "已删除: " + name + "\n");
    auto store = open_app_store(data);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM api_keys"), 1) << name;
    r = run_vesm({"api-key", "list", "-f", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("key_id="), std::string::npos) << r.err;

    r = run_vesm({"-v", "api-key", "delete", name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("未找到 key_id: " + name), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("api key deleted"), std::string::npos) << r.err;
  }
}

// With the key table's pages damaged under a running server, a key another
// process made since the server's last read is neither unknown nor are the
// keys none: every road fails with the damage as its reason.
TEST_F(VesmApiKeys, ADamagedKeyTableIsAFailureOnEveryRoad) {
  auto r = run_vesm({"api-key", "create", "-n", "admin", "-p", "fullaccess"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string admin = field(r.out, "  key:    ");
  (void)hash_api_key("");
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store);
  auto server = new_local_server_state(manager, *store, nullptr, nullptr, add_protected_route);
  restore_servers_on_startup(*manager, *server, **store);
  server->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(server->start().ok());
  r = run_vesm({"api-key", "create", "-n", "fresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string fresh = field(r.out, "  key_id: ");

  damage_api_keys_pages(data);
  const std::string damage = "database disk image is malformed";
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + admin},
                                                              {"Content-Type", "application/json"}};
  struct Call {
    const char* method;
    std::string path;
    std::optional<std::string_view> body;
  };
  const Call calls[] = {
      {"POST", "/api/v1/keys/" + fresh + "/revoke", std::nullopt},
      {"PUT", "/api/v1/keys/" + fresh, R"({"rate_limit": 7})"},
      {"GET", "/api/v1/keys/" + fresh, std::nullopt},
      {"GET", "/api/v1/keys", std::nullopt},
  };
  for (const Call& c : calls) {
    auto reply = http_request(server->status().port, c.method, c.path, auth, c.body);
    EXPECT_EQ(reply.status, 500) << c.method << " " << c.path << ": " << reply.body;
    EXPECT_NE(reply.body.find("store_failed"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(damage), std::string::npos) << reply.body;
  }
  server->stop();
  r = run_vesm({"api-key", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(damage), std::string::npos) << r.err;
}

// The secret of a new or rotated key reaches its owner only through standard
// output: when that cannot be written (a full device, a reader that went
// away), the command fails with the reason. A new key is taken back, so no
// key is left that nobody holds the secret of; a rotation is not, since the
// old secret may have leaked: the key keeps the lost new secret and must be
// rotated again. Any other answer that is not written out is a failure too.
TEST_F(VesmApiKeys, ASecretThatCouldNotBeWrittenOutFailsClosed) {
  auto r = run_vesm({"api-key", "create", "-n", "kept"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = field(r.out, "  key_id: ");
  const std::string secret = field(r.out, "  key:    ");
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  const std::string key_hash = "SELECT key_hash FROM api_keys WHERE key_id = '" + id + "'";

  for (const Sink& sink : kSinks) {
    SCOPED_TRACE(sink.name);
    const int fd = sink.open();
    ASSERT_GE(fd, 0);
    const std::string hash_before = query_text(**store, key_hash);
    const std::pair<std::vector<std::string>, std::string> commands[] = {
        {{"api-key", "create", "-n", "lost"}, "；密钥未送达，新 Key 已删除: "},
        {{"api-key", "rotate", id}, "；新密钥未能写出，旧密钥已失效，请再次轮换该 Key: " + id},
        {{"api-key", "list"}, ""},
    };
    for (const auto& [args, outcome] : commands) {
      r = run_vesm_writing_to(args, fd);
      EXPECT_EQ(r.exit_code, 1) << args[1] << ": " << r.err;
      EXPECT_NE(r.err.find("标准输出写入失败: " + sink.reason + outcome), std::string::npos) << args[1] << ": " << r.err;
    }
    ::close(fd);
    EXPECT_NE(query_text(**store, key_hash), hash_before) << "the lost rotation is not taken back";
  }
  EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM api_keys"), 1);
  auto other = std::make_shared<AuthManager>(*store);
  ASSERT_TRUE(other->load_key_state().ok());
  const auto old_secret = other->verify_key(secret, KeyPermission::Inference);
  ASSERT_FALSE(old_secret.ok()) << "the rotated-away secret stays dead";
  EXPECT_EQ(old_secret.error().type, "authentication_error");
}

// A pipe whose buffer is full and whose reader never reads: a write to it
// waits until the reader goes away, then fails with "Broken pipe". A vesm run
// writing to it is held after its change was stored, before its answer fails.
class StalledPipe {
 public:
  StalledPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    (void)::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(ends_[1], F_GETFL);
    ::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(ends_[1], filler.data(), filler.size()) > 0) {
    }
    while (::write(ends_[1], "x", 1) > 0) {
    }
    ::fcntl(ends_[1], F_SETFL, flags);
  }
  ~StalledPipe() {
    close_reader();
    ::close(ends_[1]);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
  int writer() const { return ends_[1]; }
  void close_reader() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

// Between vesm's stored change and its failed answer, the running server of
// this test process (another process on the same data) changes the key. The
// take-back of a lost create removes the key only while its row is still
// what the create wrote; a lost rotation is never taken back. What the other
// process did stays: its rotation (whose secret it handed out), its
// revocation, its deletion and its limits change answered 200. vesm reads
// the row back and says what became of the key: it never advises a rotation
// that would fail (the key is gone) or kill the other program's secret.
TEST_F(VesmApiKeys, ALostAnswerNeverUndoesWhatAnotherProcessDidMeanwhile) {
  OtherProcess other;
  ASSERT_NO_FATAL_FAILURE(start_other_process(other));
  auto r = run_vesm({"api-key", "create", "-n", "target"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string target = field(r.out, "  key_id: ");
  const std::string target_secret = field(r.out, "  key:    ");
  const std::uint16_t port = other.server->status().port;
  auto protected_status = [&](const std::string& secret) {
    return http_request(port, "GET", "/__test/protected", {{"Authorization", "Bearer " + secret}}).status;
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(protected_status(target_secret), 200);
  ASSERT_TRUE(other.manager->flush().ok());
  auto row_int = [&](const std::string& column, const std::string& id) {
    return query_int(*other.store, "SELECT " + column + " FROM api_keys WHERE key_id = '" + id + "'");
  };
  auto row_hash = [&](const std::string& id) {
    return query_text(*other.store, "SELECT key_hash FROM api_keys WHERE key_id = '" + id + "'");
  };

  enum class Between { Nothing, Rotate, Limits, Revoke, Delete };
  struct Case {
    const char* name;
    bool rotate;  // vesm rotates `target`; otherwise it creates a key "lost-N"
    Between between;
    bool kept;    // the key is there afterwards
    std::string outcome;
  };
  const Case cases[] = {
      {"create, nothing between", false, Between::Nothing, false, "；密钥未送达，新 Key 已删除: "},
      {"create, rotated over HTTP between", false, Between::Rotate, true,
       "；密钥未送达，该 Key 已被另一程序轮换（其新密钥有效），未删除: "},
      {"create, limits changed over HTTP between", false, Between::Limits, true,
       "；密钥未送达，但该 Key 已被另一程序改动，未删除: "},
      {"create, revoked over HTTP between", false, Between::Revoke, true, "；密钥未送达，该 Key 已被另一程序撤销，未删除: "},
      {"create, deleted over HTTP between", false, Between::Delete, false, "；密钥未送达，该 Key 已被另一程序删除: "},
      {"rotate, nothing between", true, Between::Nothing, true, "；新密钥未能写出，旧密钥已失效，请再次轮换该 Key: "},
      {"rotate, limits changed over HTTP between", true, Between::Limits, true,
       "；新密钥未能写出，旧密钥已失效，请再次轮换该 Key: "},
      {"rotate, rotated over HTTP between", true, Between::Rotate, true,
       "；新密钥未能写出，旧密钥已失效；该 Key 随后已被另一程序轮换，其新密钥有效，请勿再次轮换: "},
      {"rotate, deleted over HTTP between", true, Between::Delete, false,
       "；新密钥未能写出，旧密钥已失效；该 Key 已被另一程序删除，无需再轮换: "},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "lost-" + std::to_string(made++);
    const std::string hash_before = c.rotate ? row_hash(target) : "";
    std::vector<std::string> args{"api-key", "create", "-n", name};
    if (c.rotate) args = {"api-key", "rotate", target};
    StalledPipe pipe;
    ProgramRun lost;
    std::thread vesm([&] { lost = run_vesm_writing_to(args, pipe.writer()); });
    // The change is stored; vesm waits to write its answer.
    std::string id = c.rotate ? target : "";
    const bool stored = eventually(
        [&] {
          if (c.rotate) return row_hash(target) != hash_before;
          if (query_int(*other.store, "SELECT COUNT(*) FROM api_keys WHERE name = '" + name + "'") == 0) return false;
          id = query_text(*other.store, "SELECT key_id FROM api_keys WHERE name = '" + name + "'");
          return true;
        },
        std::chrono::seconds(60));
    std::optional<std::string> handed_out;  // the secret the server's rotation answered
    if (stored && c.between == Between::Rotate) {
      auto reply = other.as_admin("POST", "/api/v1/keys/" + id + "/rotate");
      EXPECT_EQ(reply.status, 200) << reply.body;
      if (reply.status == 200) handed_out = nlohmann::json::parse(reply.body)["key"].get<std::string>();
    }
    if (stored && c.between == Between::Limits) {
      auto reply = other.as_admin("PUT", "/api/v1/keys/" + id, R"({"usage_count_update":50})");
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    if (stored && c.between == Between::Revoke) {
      auto reply = other.as_admin("POST", "/api/v1/keys/" + id + "/revoke");
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    if (stored && c.between == Between::Delete) {
      auto reply = other.as_admin("DELETE", "/api/v1/keys/" + id);
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    pipe.close_reader();
    vesm.join();
    ASSERT_TRUE(stored) << lost.err;
    EXPECT_EQ(lost.exit_code, 1) << lost.err;
    EXPECT_NE(lost.err.find("标准输出写入失败: Broken pipe" + c.outcome + id), std::string::npos) << lost.err;
    EXPECT_EQ(query_int(*other.store, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + id + "'"), c.kept ? 1 : 0);
    if (c.between == Between::Limits) {
      EXPECT_EQ(row_int("usage_count", id), 50);
    }
    if (handed_out) {
      EXPECT_EQ(protected_status(*handed_out), 200);
    }
    if (c.rotate && c.kept) {
      EXPECT_NE(row_hash(target), hash_before);
    }
    if (c.rotate) {
      EXPECT_EQ(protected_status(target_secret), 401);
    }
  }
}

// While another program holds the database past the busy wait, each change
// fails with the reason and the table is left as it was, also after the
// lock ends.
TEST_F(VesmApiKeys, ChangesRefusedWhileTheDatabaseIsHeldAreNeverStored) {
  auto r = run_vesm({"api-key", "create", "-n", "kept"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string kept = field(r.out, "  key_id: ");
  r = run_vesm({"api-key", "create", "-n", "doomed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string doomed = field(r.out, "  key_id: ");
  {
    HeldDatabase held(data);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"api-key", "create", "-n", "made-while-locked"},
                                                 std::vector<std::string>{"api-key", "revoke", kept},
                                                 std::vector<std::string>{"api-key", "rotate", kept},
                                                 std::vector<std::string>{"api-key", "delete", doomed}}) {
      r = run_vesm(args);
      EXPECT_EQ(r.exit_code, 1) << args[1];
      EXPECT_EQ(r.out, "") << args[1];
      EXPECT_NE(r.err.find("database is locked"), std::string::npos) << args[1] << ": " << r.err;
    }
  }
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto listed = nlohmann::json::parse(r.out);
  ASSERT_EQ(listed.size(), 2u) << r.out;
  for (const auto& k : listed) EXPECT_EQ(k["status"], "active") << k["name"];
}

// Texts that are not UTF-8 are refused as argument errors and never stored;
// a row holding such bytes (written by an older build) still prints.
TEST_F(VesmApiKeys, TextsThatAreNotUtf8AreRefusedAndStoredOnesStillPrint) {
  const std::string bad = "bad\xffname";
  const std::vector<std::vector<std::string>> refused{{"api-key", "create", "-n", bad},
                                                      {"api-key", "create", "-n", "k", "-d", bad},
                                                      {"api-key", "create", "-n", "k", "-m", "a," + bad}};
  for (const auto& args : refused) {
    auto r = run_vesm(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
  }
  auto r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  {
    auto store = open_app_store(data);
    ASSERT_TRUE(store.ok());
    exec_sql(**store, "INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, created_at, "
                      "usage_count, rate_limit, allowed_models_json, description) "
                      "VALUES ('old', 'h', CAST(X'626164ff' AS TEXT), '[\"inference\"]', 'active', 1, 0, 60, '[]', "
                      "CAST(X'ff' AS TEXT))");
  }
  const std::string repaired = "bad\xEF\xBF\xBD";
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).at(0)["name"], repaired);
  r = run_vesm({"api-key", "info", "old"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["name"], repaired);
  EXPECT_EQ(info["description"], "\xEF\xBF\xBD");
  r = run_vesm({"api-key", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A database this build does not know (a newer build's, or a broken version)
// is neither used nor written, by any command.
TEST_F(VesmApiKeys, DatabaseOfAnUnknownVersionIsRefusedUnwritten) {
  for (int version : {999, -1}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(data);
    {
      auto store = open_app_store(data);
      ASSERT_TRUE(store.ok());
      exec_sql(**store, "PRAGMA user_version = " + std::to_string(version));
    }
    const auto file = data / kAppStoreFileName;
    const std::string before = read_file(file);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"api-key", "create", "-n", "k"},
                                                 std::vector<std::string>{"api-key", "list"}}) {
      auto r = run_vesm(args);
      EXPECT_EQ(r.exit_code, 1) << args[1];
      EXPECT_NE(r.err.find("打开应用数据库失败"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(file), before);
  }
}

TEST_F(VesmApiKeys, DataDirectoryIsCreatedOwnerOnly) {
  auto r = run_vesm({"api-key", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data / kAppStoreFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace norvix::test
