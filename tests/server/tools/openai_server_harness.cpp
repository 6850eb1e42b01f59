// Test-only: serves the HTTP API on 127.0.0.1 at a free port, prints
// "PORT <n>" on standard output, and stops on SIGTERM or SIGINT.
//
// Data lives under NORVIX_HARNESS_DATA_DIR (a temporary directory the tests
// make): the application store is opened there. Optional settings:
//   NORVIX_HARNESS_API_KEY_FILE: API keys are enforced; the harness creates a
//        full-access key and writes its secret (only) to that file, mode 0600.
//        Tests may add keys through an AuthManager on the same data directory.
//   NORVIX_HARNESS_MODEL_ID + NORVIX_HARNESS_MODEL_PATH: that model is
//        registered in the engine manager and served under that id.
//   NORVIX_HARNESS_EXTRA_SERVED_IDS: more served ids, comma-separated.
//   NORVIX_HARNESS_NO_STORE: the server gets no store handle (as the remote
//        server), though usage analytics still use one.
//   NORVIX_HARNESS_TUNER: when set, the autonomous tuner is installed on the
//        store and the engine manager (inference hooks and retunes).
//   NORVIX_HARNESS_REMOTE_DATA_DIR: a data directory whose "remote_ssl" holds
//        a certificate pair: the remote HTTPS server also serves, on 127.0.0.1
//        at a free port, with the same handles; "PORT <n> <https port>".
//   NORVIX_HARNESS_KV_CACHE: "bits,group size,quantized start": the global
//        KV-cache preferences the desktop's settings would set.
//   NORVIX_HARNESS_HEAD_TIMEOUT_MS, _BODY_TIMEOUT_MS, _IDLE_TIMEOUT_MS and
//        NORVIX_HARNESS_MAX_CONNECTIONS: transport bounds instead of the
//        defaults, for the remote HTTPS server too.
// "PORT" is printed once all of this is in place.
// Besides the real routes it serves a few under /__test/ that let the
// tests drive admission control and streaming without a model:
//   POST /__test/admit   {"prompt_tokens", "max_tokens"}: admission; once
//        admitted, streams one "admitted" event and holds the permit until the
//        client disconnects.
//   GET  /__test/admission: the admission and micro-batch counters as JSON.
//   GET  /__test/usage: the usage turns: open ones and the recent closed ones.
//   GET  /__test/resident: the resident worker's process id (0: none), its
//        error counters and the streams on its shared batch.
//   POST /__test/hold_resident: takes the resident worker's slot, streams one
//        "held" event and keeps the slot until the client disconnects.
//   GET  /__test/batched: the number of streams on the shared batch only
//        (answers while the slot is held).
//   GET  /__test/slot: how many callers wait for the resident worker's slot
//        and whether it is busy (answers while the slot is held).
//   GET  /__test/stream?n=N&pad=P: N events then "[DONE]"; with P, each
//        event's text is followed by a space and P digits (0-9 over and over).
//   GET  /__test/large?bytes=N: a whole (not streamed) body of N bytes, the
//        digits 0-9 over and over.
//   GET  /__test/slow?ms=N: answers "done" after N ms; with after_stop=1 the
//        N ms start once the server has begun to stop. POST the same with any
//        body, watched for the client's departure like every body route.
//        /__test/admission counts the GETs running ("slow_running").
//   POST /__test/stamped/v1/chat/completions: the real chat route; each piece
//        of a streamed answer is preceded by a comment event ": seq N" whose N
//        counts the pieces of every stream in the order the server writes them.
//   POST /__test/json: the JSON body reader, then a record that needs "messages" (array).
//   GET  /__test/throw: a handler that throws.
//   GET  /__test/official: process ids of the official backend's children (null when none).
//   GET  /__test/log: logs "probe before wait", waits a moment, logs "probe after wait".
//   POST /__test/usage_hold: the next reading of the usage clock (the next
//        turn that opens) waits; the data directory holds
//        "usage_hold_waiting" while it does, and the test creates
//        "usage_release" to let it go on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/autonomous_tuner.h"
#include "base/log.h"
#include "base/log_setup.h"
#include "auth/auth_manager.h"
#include "base/text.h"
#include "inference/mlx_profile.h"
#include "inference/resident_stream_batch.h"
#include "inference/resident_worker.h"
#include "inference/worker_exchanges.h"
#include "platform/process.h"
#include "server/admission.h"
#include "server/http/blocking_pool.h"
#include "server/error_response.h"
#include "server/api_server.h"
#include "server/official_backend.h"
#include "server/program_stop.h"
#include "remote/remote_access.h"
#include "storage/app_store.h"
#include "storage/models_library.h"
#include "engine/live_engine_host.h"
#include "engine/model_engine_manager.h"
#include "analytics/usage_analytics.h"
#include "support/server_harness.h"

namespace asio = boost::asio;
using namespace norvix;

namespace {

std::uint64_t query_number(const HttpRequest& req, std::string_view key, std::uint64_t fallback) {
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return parse_u64(pair.substr(eq + 1)).value_or(fallback);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return fallback;
}

// Set when the server begins to stop; the GETs of /__test/slow now running.
std::atomic<bool> g_stopping{false};
std::atomic<int> g_slow_running{0};

// The pieces of every stamped stream, in the order they are written.
std::atomic<std::uint64_t> g_stream_pieces{0};

// Writes a comment event with the next piece number before each piece.
class StampedStream final : public ResponseStream {
 public:
  explicit StampedStream(ResponseStream& inner) : inner_(inner) {}
  Awaitable<bool> write(std::string_view chunk) override {
    std::string stamped = ": seq " + std::to_string(g_stream_pieces.fetch_add(1)) + "\n\n";
    stamped += chunk;
    co_return co_await inner_.write(stamped);
  }

 private:
  ResponseStream& inner_;
};

// The route `path` serves under `/__test/stamped` with its answer's pieces stamped.
void add_stamped_route(Router& router, const char* path) {
  const auto found = router.find("POST", path);
  if (found.outcome != RouteLookup::Outcome::Found) return;
  const Route& real = *found.route;
  const std::string stamped_path = std::string("/__test/stamped") + path;
  router.add(
      "POST", stamped_path,
      [handler = real.handler](HttpRequest& req) -> Awaitable<HttpResponse> {
        HttpResponse res = co_await handler(req);
        if (res.stream) {
          res.stream = [producer = std::move(res.stream)](ResponseStream& out) -> Awaitable<bool> {
            StampedStream stamped(out);
            co_return co_await producer(stamped);
          };
        }
        co_return res;
      },
      real.body, real.watch_client);
  if (real.head_check) router.check_head("POST", stamped_path, real.head_check);
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// An event stream that sends one event and keeps `held` until the client goes away.
template <class T>
HttpResponse hold_until_gone(std::shared_ptr<T> held, const char* event_text) {
  HttpResponse res;
  res.set_header("content-type", "text/event-stream");
  res.stream = [held, event_text](ResponseStream& out) -> Awaitable<bool> {
    const std::string event = sse_data(event_text);
    if (!co_await out.write(event)) co_return false;
    co_await sleep_for(std::chrono::hours(1));  // until the client goes away
    co_return true;
  };
  return res;
}

// Holds one reading of the usage analytics clock, so a test can order what
// happens between a turn opening and the request going on. The reading is
// taken on the connection's own single-threaded io_context, which the hold
// blocks together with every other connection it carries; so the test is
// told of the hold and releases it through files in the data directory
// ("usage_hold_waiting" while held; the test creates "usage_release"), never
// through a request that could land on the blocked io_context.
class UsageClockHold {
 public:
  void set_dir(std::filesystem::path dir) { dir_ = std::move(dir); }
  void arm() { armed_.store(true); }
  std::uint64_t now_ms() {
    if (armed_.exchange(false)) {
      std::lock_guard lock(mu_);  // one held reading at a time
      const auto waiting = dir_ / "usage_hold_waiting";
      const auto release = dir_ / "usage_release";
      std::ofstream(waiting).put('1');
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (!std::filesystem::remove(release, ec) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::filesystem::remove(waiting, ec);
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

 private:
  std::mutex mu_;
  std::atomic<bool> armed_{false};
  std::filesystem::path dir_;
};

UsageClockHold& usage_clock_hold() {
  static UsageClockHold hold;
  return hold;
}

void add_test_routes(Router& router, const ApiServerState& state) {
  add_stamped_route(router, "/v1/chat/completions");
  router.post(
      "/__test/usage_hold",
      [](HttpRequest&) -> Awaitable<HttpResponse> {
        usage_clock_hold().arm();
        co_return json_response({{"armed", true}});
      },
      BodyKind::None);
  // The routes below that wait or hold for a client stand for inference, which watches for its client.
  router.post_watched("/__test/admit", [state](HttpRequest& req) -> Awaitable<HttpResponse> {
    const auto prompt = req.json.value("prompt_tokens", 0u);
    const auto max_tokens = req.json.value("max_tokens", 0u);
    auto outcome = co_await admit_inference_request(state.admission, prompt, max_tokens);
    if (auto* rejection = std::get_if<AdmissionRejection>(&outcome)) {
      log_admission_rejection(*state.admission, *rejection);
      count_admission_rejection(*rejection);
      co_return error_response(admission_rejection_error(*state.admission, *rejection));
    }
    co_return hold_until_gone(std::make_shared<AdmissionPermit>(std::move(std::get<AdmissionPermit>(outcome))),
                              "admitted");
  });
  router.get("/__test/admission", [state](HttpRequest&) -> Awaitable<HttpResponse> {
    const auto& a = *state.admission;
    const auto& stats = legacy_concurrency_stats();
    co_return json_response({{"admitted", a.admitted->load()},
                             {"in_flight", a.running()},
                             {"queue_depth", a.queue_depth()},
                             {"max_parallel", a.max_parallel},
                             {"max_admitted", a.max_admitted},
                             {"memory_budget_mb", a.memory_budget_mb},
                             {"memory_permits_available", a.memory_permits->available()},
                             {"queue_full_rejects", stats.admission_queue_full_rejects.load()},
                             {"queue_wait_timeout_rejects", stats.admission_queue_wait_timeout_rejects.load()},
                             {"timeout_retry_attempts", stats.nonstream_timeout_retry_attempts.load()},
                             {"slow_running", g_slow_running.load()},
                             {"timeout_retry_successes", stats.nonstream_timeout_retry_successes.load()},
                             {"microbatch_batches", stats.legacy_microbatch_batches.load()},
                             {"microbatch_rows", stats.legacy_microbatch_rows_total.load()},
                             {"microbatch_single_rows", stats.legacy_microbatch_single_rows.load()}});
  });
  router.get("/__test/resident", [](HttpRequest&) -> Awaitable<HttpResponse> {
    // The slot is busy while a batch runs: the process id is looked up off the connection.
    const auto pid = co_await run_blocking([] { return resident_worker_pid(); });
    co_return json_response({{"pid", pid.value_or(0)},
                             {"errors_total", resident_worker_total_errors()},
                             {"error_streak", resident_worker_error_streak()},
                             {"batched_streams", batched_stream_count()}});
  });
  router.post_watched("/__test/hold_resident", [](HttpRequest&) -> Awaitable<HttpResponse> {
    auto guard = co_await run_long([] { return lock_resident_slot(std::chrono::seconds(60)); });
    if (!guard) co_return plain_text_response(503, "slot busy");
    co_return hold_until_gone(std::make_shared<ResidentSlotGuard>(std::move(*guard)), "held");
  });
  router.get("/__test/slot", [](HttpRequest&) -> Awaitable<HttpResponse> {
    co_return json_response({{"waiters", resident_slot_waiters()}, {"busy", resident_slot_busy()}});
  });
  router.get("/__test/batched", [](HttpRequest&) -> Awaitable<HttpResponse> {
    co_return json_response({{"batched_streams", batched_stream_count()}});
  });
  router.get("/__test/usage", [state](HttpRequest&) -> Awaitable<HttpResponse> {
    if (!state.usage_analytics) co_return plain_text_response(404, "no usage analytics");
    const auto snapshot = state.usage_analytics->get_usage_analytics();
    nlohmann::json recent = nlohmann::json::array();
    for (const auto& t : snapshot.recent_turns) {
      recent.push_back({{"model_id", t.model_id}, {"success", t.success}, {"error", t.error.value_or("")}});
    }
    co_return json_response({{"open", snapshot.active_turns.size()}, {"recent", std::move(recent)}});
  });
  router.get("/__test/large", [](HttpRequest& req) -> Awaitable<HttpResponse> {
    co_return plain_text_response(200, test::cycling_digits(query_number(req, "bytes", 0)));
  });
  router.get("/__test/stream", [](HttpRequest& req) -> Awaitable<HttpResponse> {
    const auto n = query_number(req, "n", 3);
    const auto pad = query_number(req, "pad", 0);
    HttpResponse res;
    res.set_header("content-type", "text/event-stream");
    res.stream = [n, pad](ResponseStream& out) -> Awaitable<bool> {
      const std::string digits = test::cycling_digits(pad);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::string event = sse_data("event " + std::to_string(i) + (pad ? " " + digits : ""));
        if (!co_await out.write(event)) co_return false;
      }
      const std::string done = sse_data("[DONE]");
      co_return co_await out.write(done);
    };
    co_return res;
  });
  router.get("/__test/slow", [](HttpRequest& req) -> Awaitable<HttpResponse> {
    struct Running {
      Running() { g_slow_running.fetch_add(1); }
      ~Running() { g_slow_running.fetch_sub(1); }
    } running;
    if (query_number(req, "after_stop", 0) != 0) {
      while (!g_stopping.load()) co_await sleep_for(std::chrono::milliseconds(5));
    }
    const auto wait = std::chrono::milliseconds(query_number(req, "ms", 200));
    co_await sleep_for(wait);
    co_return plain_text_response(200, "done");
  });
  router.get("/__test/official", [state](HttpRequest&) -> Awaitable<HttpResponse> {
    const auto pid = [&](bool vision) -> nlohmann::json {
      const auto p = state.backends && state.backends->official ? state.backends->official->server_pid(vision)
                                                                : std::nullopt;
      return p ? nlohmann::json(*p) : nlohmann::json(nullptr);
    };
    co_return json_response({{"text_pid", pid(false)}, {"vision_pid", pid(true)}});
  });
  router.get("/__test/throw", [](HttpRequest&) -> Awaitable<HttpResponse> {
    throw std::runtime_error("handler fault on purpose");
    co_return plain_text_response(200, "unreachable");
  });
  router.get("/__test/log", [](HttpRequest&) -> Awaitable<HttpResponse> {
    log::info("norvix_harness", "probe before wait");
    co_await sleep_for(std::chrono::milliseconds(20));
    log::info("norvix_harness", "probe after wait");
    co_return plain_text_response(200, "logged");
  });
  router.post_watched(
      "/__test/slow",
      [](HttpRequest& req) -> Awaitable<HttpResponse> {
        co_await sleep_for(std::chrono::milliseconds(query_number(req, "ms", 200)));
        co_return plain_text_response(200, "done");
      },
      BodyKind::Raw);
  router.post("/__test/json", [](HttpRequest& req) -> Awaitable<HttpResponse> {
    if (!req.json.is_object() || !req.json.contains("messages")) co_return json_body_rejection("missing field `messages`");
    if (!req.json["messages"].is_array()) co_return json_body_rejection("invalid type for `messages`, expected a sequence");
    co_return json_response({{"messages", req.json["messages"].size()}});
  });
}

// A key manager on the store with one full-access key, whose secret goes to
// `key_file` (created 0600); null after an error, which is printed.
std::shared_ptr<AuthManager> start_key_management(const std::shared_ptr<AppStore>& store, const char* key_file) {
  auto manager = std::make_shared<AuthManager>(store);
  if (auto loaded = manager->load_key_state(); !loaded) {
    std::cerr << "load keys: " << loaded.error().to_string() << "\n";
    return nullptr;
  }
  GenerateKeyParams params;
  params.name = "harness";
  params.permissions = {KeyPermission::FullAccess};
  params.rate_limit = 100000;
  auto key = manager->generate_key(params);
  if (!key) {
    std::cerr << "generate key: " << key.error().to_string() << "\n";
    return nullptr;
  }
  const int fd = ::open(key_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
      ::write(fd, key->secret.data(), key->secret.size()) != static_cast<ssize_t>(key->secret.size())) {
    std::cerr << "cannot write the key file\n";
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  ::close(fd);
  return manager;
}

// The model of NORVIX_HARNESS_MODEL_ID/_PATH registered and served, plus the
// extra served ids; false after an error, which is printed.
bool register_harness_models(ServerHandles& handles) {
  std::vector<std::string> served;
  const char* id = std::getenv("NORVIX_HARNESS_MODEL_ID");
  const char* path = std::getenv("NORVIX_HARNESS_MODEL_PATH");
  if (id != nullptr && path != nullptr) {
    if (auto registered = handles.engine_manager->register_engine(id, path, true); !registered) {
      std::cerr << "register model: " << registered.error().to_string() << "\n";
      return false;
    }
    served.emplace_back(id);
  }
  if (const char* extra = std::getenv("NORVIX_HARNESS_EXTRA_SERVED_IDS")) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (auto one = trim(rest.substr(0, comma)); !one.empty()) served.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  handles.served_model_ids->replace(std::move(served));
  return true;
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(name);
  auto parsed = raw ? parse_u64(raw) : std::nullopt;
  return parsed ? std::chrono::milliseconds(*parsed) : fallback;
}

// NORVIX_HARNESS_KV_CACHE into the global KV-cache preferences.
void kv_cache_from_env() {
  const char* raw = std::getenv("NORVIX_HARNESS_KV_CACHE");
  if (raw == nullptr) return;
  std::uint32_t bits = 0, group = 0, start = 0;
  if (std::sscanf(raw, "%u,%u,%u", &bits, &group, &start) != 3) return;
  store_mlx_ipc_prefs({bits, group, start});
}

TransportOptions transport_from_env() {
  TransportOptions t;
  t.head_timeout = env_ms("NORVIX_HARNESS_HEAD_TIMEOUT_MS", t.head_timeout);
  t.body_timeout = env_ms("NORVIX_HARNESS_BODY_TIMEOUT_MS", t.body_timeout);
  t.idle_timeout = env_ms("NORVIX_HARNESS_IDLE_TIMEOUT_MS", t.idle_timeout);
  if (const char* raw = std::getenv("NORVIX_HARNESS_MAX_CONNECTIONS")) {
    t.max_connections = parse_u64(raw).value_or(t.max_connections);
  }
  return t;
}

}  // namespace

int main() {
  // As the program's entry routine: failed writes are errors, not signals.
  ignore_write_signals_process_wide();
  auto logging = log::init_console_logging();
  asio::io_context ioc;
  auto listener = TcpListener::bind(ioc, "127.0.0.1", 0);
  if (!listener) {
    std::cerr << "bind failed: " << listener.error() << "\n";
    return 1;
  }

  // The state handles that exist: the application store in the data directory,
  // usage analytics on it, an engine manager with nothing loaded and an empty
  // served-model list.
  const char* data_dir = std::getenv("NORVIX_HARNESS_DATA_DIR");
  if (data_dir == nullptr) {
    std::cerr << "NORVIX_HARNESS_DATA_DIR is not set\n";
    return 1;
  }
  usage_clock_hold().set_dir(data_dir);
  auto store = open_app_store(data_dir);
  if (!store) {
    std::cerr << "open store: " << store.error().to_string() << "\n";
    return 1;
  }
  if (const char* library = std::getenv("NORVIX_HARNESS_MODELS_LIBRARY")) replace_models_library_root(library);
  ServerHandles handles;
  handles.admission = std::make_shared<SharedAdmission>();
  if (std::getenv("NORVIX_HARNESS_NO_STORE") == nullptr) handles.store = *store;
  handles.usage_analytics = UsageAnalyticsState::load(*store, [] { return usage_clock_hold().now_ms(); });
  handles.served_model_ids = std::make_shared<ServedModelIds>();
  handles.engine_manager = new_model_engine_manager(make_live_engine_host());
  if (const char* key_file = std::getenv("NORVIX_HARNESS_API_KEY_FILE")) {
    handles.auth_manager = start_key_management(*store, key_file);
    if (!handles.auth_manager) return 1;
  }
  if (!register_harness_models(handles)) return 1;
  kv_cache_from_env();
  std::shared_ptr<AutonomousTuner> tuner;
  if (std::getenv("NORVIX_HARNESS_TUNER") != nullptr) {
    tuner = install_autonomous_tuner(*store, handles.engine_manager, nullptr);
  }
  std::unique_ptr<RemoteAccessState> remote;
  if (const char* remote_dir = std::getenv("NORVIX_HARNESS_REMOTE_DATA_DIR")) {
    RemoteAccessDeps deps;
    deps.lookups.resolve_ipv4 = [](const std::string&) { return std::vector<std::string>{}; };
    deps.lookups.public_ipv4 = [] { return std::optional<std::string>(); };
    deps.lookups.now = deps.now;
    deps.listen_host = "127.0.0.1";
    deps.transport = transport_from_env();
    remote = std::make_unique<RemoteAccessState>(remote_dir, handles, std::move(deps));
    remote->restore_config({"localhost", "", true, false, 0, false});
    if (auto started = remote->start_server(); !started) {
      std::cerr << "remote server: " << started.error().to_string() << "\n";
      return 1;
    }
  }
  std::cout << "PORT " << listener->port();
  if (remote) std::cout << " " << remote->listening_port().value_or(0);
  std::cout << std::endl;

  auto [trigger, signal] = make_shutdown_signal();
  signal.on_stop([] { g_stopping.store(true); });
  // The signal begins the program's one stop, as the desktop's quit does:
  // both servers stop accepting, and the requests they took run on through
  // the grace; the stop's waits run on a thread of their own beside the
  // servers' drain.
  std::thread stop_work;
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&stop_work](const boost::system::error_code& ec, int) {
    if (ec) return;
    begin_program_stop();
    stop_work = std::thread([] { (void)stop_work_within_budget(); });
  });

  int exit_code = 0;
  auto auth = handles.auth_manager;
  asio::co_spawn(ioc, start_openai_server(std::move(*listener), std::move(handles), std::move(signal), add_test_routes,
                                           transport_from_env()),
                 [&](std::exception_ptr e, Status<std::string> served) {
                   if (e || !served) exit_code = 1;
                   signals.cancel();
                 });

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  if (stop_work.joinable()) {
    stop_work.join();
  } else {
    begin_program_stop();  // the server ended by itself
    (void)stop_work_within_budget();
  }
  remote.reset();  // waits for its task within the budget
  if (tuner) {
    install_inference_tuner(nullptr);
    tuner->stop();
  }
  if (auth) auth->shutdown();
  // What is left of the budget for the children still running.
  const auto left = left_until(program_stop_deadline() - std::chrono::seconds(1));
  reap_children_before_exit(std::min<std::chrono::milliseconds>(kExchangeStopChildGrace, left / 2),
                            std::min<std::chrono::milliseconds>(kExchangeStopChildKillWait, left / 2));
  return exit_code;
}
