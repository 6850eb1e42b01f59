// What a server holding many API keys pays per request, against one holding
// one key, in the same run: the key check of a protected route when the
// database moved since the last request (as after every chat, which records
// its usage), creating a key, and listing the keys, all over loopback HTTP.
// Rounds alternate between the two stores; it prints the median time of each
// side and min / median / max of the per-round ratios (many keys / one key).
//
//   bench_auth [keys] [rounds] [requests per round]   (defaults 2000, 5, 40)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../loopback_wrk.h"
#include "auth/auth_manager.h"
#include "server/error_response.h"
#include "server/local_server_runner.h"
#include "server/request_auth.h"
#include "storage/app_store.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace norvix;

// One request on a fresh connection; its status.
int http_call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& secret,
              const std::string& body = {}) {
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + secret}};
  if (body.empty()) return test::http_request(port, method, path, headers).status;
  headers.emplace_back("Content-Type", "application/json");
  return test::http_request(port, method, path, headers, std::string_view(body)).status;
}

// A data directory holding `count` keys, one of them a full-access key whose
// secret is kept; the server of this process on it.
struct Side {
  fs::path dir;
  std::shared_ptr<AppStore> store;
  std::shared_ptr<AuthManager> manager;
  std::shared_ptr<LocalServerState> server;
  std::string secret;
  CompletedTurn turn;

  bool open(const fs::path& where, int count) {
    dir = where;
    auto opened = open_app_store(dir);
    if (!opened) return false;
    store = *opened;
    ApiKeyMap keys;
    secret = generate_api_key_secret();
    for (int i = 0; i < count; ++i) {
      APIKey k;
      k.key_id = generate_api_key_id();
      k.key_hash = hash_api_key(i == 0 ? secret : generate_api_key_secret());
      k.name = "key " + std::to_string(i);
      k.permissions = {i == 0 ? KeyPermission::FullAccess : KeyPermission::Inference};
      k.created_at = 1'700'000'000;
      k.rate_limit = 1'000'000;
      keys.emplace(k.key_id, k);
    }
    if (!store->replace_all_api_keys(keys)) return false;
    manager = std::make_shared<AuthManager>(store);
    if (!manager->load_key_state()) return false;
    const auto protected_route = [](Router& router, const ApiServerState& state) {
      router.get("/__bench/protected", [state](HttpRequest& req) -> Awaitable<HttpResponse> {
        auto principal = co_await authorize_request(state, req, KeyPermission::Inference);
        if (!principal) co_return error_response(principal.error());
        co_return json_response({{"ok", true}});
      });
    };
    server = new_local_server_state(manager, store, nullptr, nullptr, protected_route);
    server->restore_listen("127.0.0.1", bench::free_port());
    if (!server->start()) return false;
    turn.model_id = "bench-model";
    turn.success = true;
    return true;
  }

  std::uint16_t port() { return server->status().port; }

  // Seconds per call of `call`, over `n` calls.
  template <class Call>
  double per_call(int n, Call&& call) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!call(i)) {
        std::fprintf(stderr, "request failed\n");
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / n;
  }

  // A chat's database write (its usage turn), then a request the key check guards.
  double checks(int n) {
    return per_call(n, [&](int i) {
      turn.id = "turn-" + std::to_string(i);
      if (!store->persist_usage_turns({turn}, UsageTotals{1, 0, 10, 10})) return false;
      return http_call(port(), "GET", "/__bench/protected", secret) == 200;
    });
  }
  double creates(int n) {
    return per_call(n, [&](int) {
      return http_call(port(), "POST", "/api/v1/keys", secret, R"({"name":"made","permissions":["inference"]})") == 200;
    });
  }
  double lists(int n) {
    return per_call(n, [&](int) { return http_call(port(), "GET", "/api/v1/keys", secret) == 200; });
  }

  void close() {
    server->stop();
    manager->shutdown();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int requests = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;
  const auto base = fs::temp_directory_path() / ("norvix-bench-auth-" + std::to_string(::getpid()));
  Side one, lots;
  if (!one.open(base / "one", 1) || !lots.open(base / "many", many)) {
    std::fprintf(stderr, "cannot set up the stores\n");
    return 1;
  }
  struct Figure {
    const char* label;
    double (Side::*run)(int);
    int calls;
    std::vector<double> one_side, many_side, ratios;
  };
  Figure figures[] = {
      {"key check after a database write", &Side::checks, requests, {}, {}, {}},
      {"POST /api/v1/keys", &Side::creates, std::max(1, requests / 4), {}, {}, {}},
      {"GET /api/v1/keys", &Side::lists, std::max(1, requests / 8), {}, {}, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (Figure& f : figures) {
      const double a = (one.*f.run)(f.calls);
      const double b = (lots.*f.run)(f.calls);
      f.one_side.push_back(a * 1000);
      f.many_side.push_back(b * 1000);
      f.ratios.push_back(b / a);
    }
  }
  one.close();
  lots.close();
  fs::remove_all(base);

  std::printf("%d keys against 1 key, %d rounds, %u cores\n", many, rounds, std::thread::hardware_concurrency());
  for (Figure& f : figures) {
    std::printf("%s: 1 key %.2f ms, %d keys %.2f ms (medians)\n", f.label, bench::median(f.one_side), many,
                bench::median(f.many_side));
    bench::print_spread("  ratio", f.ratios, "x", 2);
  }
  return 0;
}
