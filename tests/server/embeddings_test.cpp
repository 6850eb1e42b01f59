// POST /v1/embeddings over real HTTP: the real worker scripts on a tiny random
// BERT model (both official clients, reference vectors, dimensions, headers,
// counters), the route's refusals as one table, and the worker's protocol
// edge cases against a scripted worker (tests/support/fake_embed_*.py).
#include <gtest/gtest.h>
#include "test_locations.h"
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "support/chat_harness.h"
#include "support/eventually.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/slowed_steps.h"
#include "support/tls_fixture.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

nlohmann::json runtime_metrics(const ChatServer& server) {
  auto reply = http_request(server.port(), "GET", "/api/v1/runtime", json_headers(server.key()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body)["metrics"];
}

HttpReply embed(const ChatServer& server, const nlohmann::json& body) {
  return http_request(server.port(), "POST", "/v1/embeddings", json_headers(server.key()), body.dump());
}

// Writes the tiny random BERT model into `folder` (`options`: make_tiny_bert.py's).
void make_tiny_bert(const fs::path& folder, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {test_python(), (fake_workers_dir() / "make_tiny_bert.py").string(), folder.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto made = run_program(test_python(), argv);
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// A server whose embedding scripts are the real ones, on the models library
// `library`, with `extra` settings after these.
EnvOverrides real_embed_env(const fs::path& library, const EnvOverrides& extra) {
  EnvOverrides env = {{"NORVIX_HARNESS_MODELS_LIBRARY", library.string()},
                      {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (worker_resources_dir() / "mlx_ipc_embed_worker.py").string()},
                      {"VESMAR_MLX_EMBED_SCRIPT", (worker_resources_dir() / "mlx_ipc_embed.py").string()},
                      {"VESMAR_EMBED_RESIDENT", std::nullopt},
                      {"HF_HUB_OFFLINE", "1"}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(EmbeddingsLiveTest, ClientsGetTheReferenceVectorsFromTheRealWorker) {
  TempDir library;
  const auto bert = library.path() / "BAAI__bge-small-en-v1.5";  // what "bge-small" names
  ASSERT_NO_FATAL_FAILURE(make_tiny_bert(bert));
  // The fallback of unknown model names is missing.
  ChatServer server(real_embed_env(library.path(), {{"VESMAR_EMBED_REGISTRY", "org/also-missing"}}));

  const auto source = fs::path(NORVIX_TEST_SOURCE_DIR);
  TempDir scratch;
  ScopedEnv env;
  point_clients_at(env, server, "bge-small");
  env.set("NORVIX_E2E_BERT_DIR", bert.string()).set("NORVIX_E2E_REFERENCE", (scratch.path() / "reference.json").string());
  const auto py = run_program(test_python(), {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                              (source / "tests/python/test_openai_embeddings.py").string()});
  ASSERT_EQ(py.exit_code, 0) << py.out << py.err;
  const auto node =
      run_program(node_program(), {"node", (source / "tests/node/openai_client.mjs").string(), "embeddings"});
  EXPECT_EQ(node.exit_code, 0) << node.out << node.err;

  // `dimensions` on a model of no table row cuts each vector without renormalising.
  const nlohmann::json texts = {"hello world", "fox"};
  const auto full = embed(server, {{"model", "bge-small"}, {"input", texts}});
  ASSERT_EQ(full.status, 200) << full.body;
  const auto cut = embed(server, {{"model", "bge-small"}, {"input", texts}, {"dimensions", 8}});
  ASSERT_EQ(cut.status, 200) << cut.body;
  const auto full_body = nlohmann::json::parse(full.body);
  const auto cut_body = nlohmann::json::parse(cut.body);
  for (int i = 0; i < 2; ++i) {
    const auto& whole = full_body["data"][i]["embedding"];
    EXPECT_EQ(whole.size(), 32u);
    const std::vector<nlohmann::json> prefix(whole.begin(), whole.begin() + 8);
    EXPECT_EQ(cut_body["data"][i]["embedding"], nlohmann::json(prefix));
  }
  EXPECT_EQ(cut.header("x-vesmar-embedding-dimensions"), "8");
  EXPECT_FALSE(full.header("x-vesmar-embedding-dimensions"));
  EXPECT_EQ(full.header("x-vesmar-embedding-source"), "mlx");
  EXPECT_EQ(full.header("x-vesmar-embedding-registry"), "bge-small");
  EXPECT_EQ(full.header("x-vesmar-embedding-capability"), "generic");
  EXPECT_EQ(full.header("x-vesmar-embedding-compat-level"), "L2");
  EXPECT_EQ(full.header("x-vesmar-embedding-input-kind"), "text_array");
  EXPECT_EQ(full_body["usage"], nlohmann::json::parse(R"({"prompt_tokens":3,"completion_tokens":0,"total_tokens":3})"));
  EXPECT_EQ(full_body["id"].get<std::string>().size(), 37u);

  // A repository that is not in the library is refused by name, never fetched.
  // The repository named is the only one tried: no fallback answers for it.
  const auto missing = embed(server, {{"model", "org/not-here"}, {"input", "hello"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("(tried: org/not-here): worker_load: embedding model "
                              "org/not-here is not in the models library; download org/not-here first"),
            std::string::npos)
      << missing.body;

  // Python and Node: two requests each, then the two above and the refusal.
  const auto metrics = runtime_metrics(server);
  EXPECT_EQ(metrics["totalRequests"], 7);
  EXPECT_EQ(metrics["totalSuccess"], 6);
  EXPECT_EQ(metrics["totalErrors"], 1);
  EXPECT_EQ(metrics["totalItems"], 4 * 3 + 2 * 2);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The resident embedding workers the server process `server` started.
std::vector<int> embed_worker_pids(int server) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = test::proc_text(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent != server) continue;
    const std::string argv = test::proc_text(entry.path() / "cmdline");
    if (argv.find("mlx_ipc_embed_worker.py") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The processor time a process has used, in clock ticks.
long cpu_ticks(int pid) {
  const std::string text = test::proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
}

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An encode whose client leaves (over HTTP and HTTPS), or whose deadline
// passes, while the real worker is in the middle of its 1,500 texts (each
// slowed, so the encode lasts far longer than its deadline on any machine),
// is cancelled in the worker, which stops before its next batch and stays
// loaded: the same process answers the next one-input request, with no model
// load, within a small factor of the same request measured before.
TEST(EmbeddingsLiveTest, AnEncodeWhoseCallEndedIsCancelledInTheWorkerWhichStaysLoaded) {
  constexpr double kFactor = 10.0;  // a model load takes fifty to a hundred times the control
  constexpr int kDeadlineSecs = 8;
  TempDir library;
  // Long positions, so that the texts are long.
  ASSERT_NO_FATAL_FAILURE(make_tiny_bert(library.path() / "BAAI__bge-small-en-v1.5", {"--positions", "512"}));
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 79);
  // Each text takes at least 0.03 s: the large request at least 45 s.
  const SlowedSteps slowed({.embed_text = 0.03});
  auto env = slowed.env();
  env.insert(env.end(), {{"VESMAR_EMBED_TIMEOUT_SECS", std::to_string(kDeadlineSecs)},
                         {"VESMAR_EMBED_MAX_INFLIGHT", std::nullopt},
                         {"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()}});
  ChatServer server(real_embed_env(library.path(), env));
  const auto one_input = [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = embed(server, {{"model", "bge-small"}, {"input", "hello world"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::chrono::steady_clock::now() - start;
  };
  // The model's load may outlast the deadline on a loaded machine; it goes on
  // without its caller, and a later request finds it done.
  HttpReply loaded;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       loaded.status != 200 && std::chrono::steady_clock::now() < until;) {
    loaded = embed(server, {{"model", "bge-small"}, {"input", "hello world"}});
    if (loaded.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  std::chrono::steady_clock::duration control{};  // the slowest of three
  for (int i = 0; i < 3; ++i) control = std::max(control, one_input());
  const auto workers = embed_worker_pids(server.harness().pid());
  ASSERT_EQ(workers.size(), 1u);
  const int worker = workers.front();

  std::string text;
  for (int i = 0; i < 390; ++i) text += i % 2 ? "b " : "a ";  // 1,500 of them: near the request's token bound
  const nlohmann::json large = {{"model", "bge-small"}, {"input", std::vector<std::string>(1500, text)}};
  const auto request = build_request("POST", "/v1/embeddings", json_headers(server.key()), large.dump());
  // Until the worker has spent a second on the texts: it is encoding them.
  const auto until_encoding = [&] {
    const long before = cpu_ticks(worker);
    return eventually([&] { return cpu_ticks(worker) - before >= sysconf(_SC_CLK_TCK); }, std::chrono::seconds(60));
  };
  enum class Ending { Leave, LeaveTls, Deadline };
  const std::pair<const char*, Ending> endings[] = {
      {"the client leaves", Ending::Leave},
      {"the client leaves an HTTPS connection", Ending::LeaveTls},
      {"the deadline passes", Ending::Deadline},
  };
  std::size_t kept = 0;
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE(name);
    if (ending == Ending::Leave) {
      HttpConnection conn(server.port());
      conn.send(request);
      ASSERT_TRUE(until_encoding());
      conn.abort();
    } else if (ending == Ending::LeaveTls) {
      ReadPace pace;
      pace.leave_after = std::chrono::seconds(10);  // well into the encode, which lasts far longer
      auto left = std::async(std::launch::async, [&] {
        return tls_exchange(server.harness().https_port(), ca.root_file(), request, std::nullopt, pace);
      });
      ASSERT_TRUE(until_encoding());
      const auto x = left.get();
      ASSERT_TRUE(x.connected) << x.error;
      EXPECT_TRUE(x.left) << x.response.substr(0, 300);
    } else {
      const auto reply = embed(server, large);
      EXPECT_EQ(reply.status, 504) << reply.body.substr(0, 300);
    }
    const auto after = one_input();
    EXPECT_EQ(embed_worker_pids(server.harness().pid()), workers) << "the worker was replaced";
    EXPECT_LE(secs(after), kFactor * secs(control)) << "control " << secs(control) << " s";
    ++kept;
    EXPECT_TRUE(eventually([&] {
      return occurrences(server.harness().log(), "exchange ended in the worker, worker kept") == kept;
    }));
  }
  EXPECT_EQ(occurrences(server.harness().log(), "the cancelled answer"), kept) << server.harness().log();
}

// Every repository a registry name stands for.
std::vector<std::string> registry_repositories() {
  return {"BAAI/bge-small-en-v1.5", "BAAI/bge-base-en-v1.5", "thenlper/gte-small", "thenlper/gte-base",
          "sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers/all-MiniLM-L12-v2"};
}

// A server whose embedding scripts are the scripted stand-ins; `mode()` sets
// their behaviour for the next lines they read, `log()` is what they received.
// Its models library holds `library` (by default the registry's models).
class ScriptedEmbedServer {
 public:
  explicit ScriptedEmbedServer(EnvOverrides extra = {},
                               const std::vector<std::string>& library = registry_repositories()) {
    set_mode("ok");
    add_embedding_models(dir_.path() / "library", library);
    EnvOverrides env = {{"NORVIX_HARNESS_MODELS_LIBRARY", (dir_.path() / "library").string()},
                        {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (fake_workers_dir() / "fake_embed_worker.py").string()},
                        {"VESMAR_MLX_EMBED_SCRIPT", (fake_workers_dir() / "fake_embed_oneshot.py").string()},
                        {"NORVIX_FAKE_EMBED_MODE", (dir_.path() / "mode").string()},
                        {"NORVIX_FAKE_EMBED_LOG", (dir_.path() / "log").string()},
                        {"VESMAR_EMBED_RESIDENT", std::nullopt},
                        {"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ChatServer>(env);
  }
  void set_mode(const std::string& mode) { std::ofstream(dir_.path() / "mode") << mode; }
  // Lets a worker held in a "hold_load" mode answer its load line.
  void release_loads() { std::ofstream(dir_.path() / "release") << "go"; }
  // The received lines, with each worker's pid replaced by its order of appearance (w1, w2, ...).
  std::vector<std::string> log() const {
    std::ifstream in(dir_.path() / "log");
    std::vector<std::string> lines, pids;
    std::string pid, op, registry;
    while (in >> pid >> op >> registry) {
      auto it = std::find(pids.begin(), pids.end(), pid);
      if (it == pids.end()) it = pids.insert(pids.end(), pid);
      lines.push_back((op == "oneshot" ? "o" : "w") + std::to_string(it - pids.begin() + 1) + " " + op + " " + registry);
    }
    return lines;
  }
  int pid_of(std::size_t line) const {
    std::ifstream in(dir_.path() / "log");
    std::string text;
    for (std::size_t i = 0; i <= line; ++i) std::getline(in, text);
    return std::stoi(text);
  }
  HttpReply post(const std::string& model, const nlohmann::json& input = {"a b", "c"}) const {
    return embed(*server_, {{"model", model}, {"input", input}});
  }
  ChatServer& server() { return *server_; }
  fs::path library() const { return dir_.path() / "library"; }

 private:
  TempDir dir_;
  std::unique_ptr<ChatServer> server_;
};

// The first value of each vector: the answering process (-1 for the one-shot script).
std::vector<double> sources(const HttpReply& reply) {
  std::vector<double> out;
  const auto body = nlohmann::json::parse(reply.body);
  for (const auto& d : body["data"]) out.push_back(d["embedding"][0].get<double>());
  return out;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

TEST(EmbeddingWorkerTest, SameRegistryPingsThenEncodesOnOneProcess) {
  ScriptedEmbedServer s;
  ASSERT_EQ(s.post("bge-small").status, 200);
  const auto second = s.post("bge-small");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w1 ping -",
                                               "w1 encode bge-small"}));
  EXPECT_EQ(sources(second), (std::vector<double>(2, s.pid_of(0))));
}

TEST(EmbeddingWorkerTest, AnotherRegistryShutsTheRunningWorkerDown) {
  ScriptedEmbedServer s;
  ASSERT_EQ(s.post("bge-small").status, 200);
  ASSERT_EQ(s.post("bge-base").status, 200);
  // The new model loads beside the serving one, which goes once it has loaded.
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w2 load bge-base",
                                               "w1 shutdown -", "w2 encode bge-base"}));
  EXPECT_TRUE(process_gone(s.pid_of(0)));
}

// An "org/repo" id whose model the worker refuses to load is answered with
// that refusal, never with a fallback model's vectors nor after a second try
// by the one-shot script, and leaves the worker serving the others running:
// no shutdown, no reload. The repeat is answered from the remembered failure.
TEST(EmbeddingWorkerTest, ARepositoryThatCannotLoadIsRefusedAndLeavesTheServingWorker) {
  auto library = registry_repositories();
  library.push_back("acme/broken");
  ScriptedEmbedServer s({}, library);
  ASSERT_EQ(s.post("bge-small").status, 200);
  s.set_mode("load_fail");
  for (int i = 0; i < 2; ++i) {
    const auto refused = s.post("acme/broken");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("(tried: acme/broken): worker_load: nope"), std::string::npos) << refused.body;
    EXPECT_FALSE(refused.header("x-vesmar-embedding-registry"));
  }
  s.set_mode("ok");
  const auto served = s.post("bge-small");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(sources(served), (std::vector<double>(2, s.pid_of(0))));
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w2 load acme/broken",
                                               "w1 ping -", "w1 encode bge-small"}));
}

std::vector<std::future<HttpReply>> post_at_once(const ScriptedEmbedServer& s, const std::string& model, int clients) {
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < clients; ++i) {
    replies.push_back(std::async(std::launch::async, [&s, model] { return s.post(model); }));
  }
  return replies;
}

// Twenty clients at once naming models that cannot load: each is answered
// from the models library alone, before any process starts (resident worker
// or one-shot script), and a neighbour is served meanwhile by bge-small.
TEST(EmbeddingLoadTest, NamesThatCannotLoadStartNoProcess) {
  struct Case {
    const char* model;
    EnvOverrides env;
    int status;
    std::string answer;  // a part of the refusal, or the registry that served the request
  };
  const std::string use_one_of =
      "use one of bge-base, bge-small, gte-base, gte-small, minilm-l12, minilm-l6 or an org/repo id";
  const Case cases[] = {
      {"acme/not-downloaded", {}, 400,
       "(tried: acme/not-downloaded): worker_load: embedding model acme/not-downloaded is not in the models library; "
       "download acme/not-downloaded first"},
      {"acme/not-downloaded", {{"VESMAR_EMBED_RESIDENT", "0"}}, 400,
       "(tried: acme/not-downloaded): worker_load: embedding model acme/not-downloaded is not in the models library; "
       "download acme/not-downloaded first"},
      {"acme/config-only", {}, 400,
       "(tried: acme/config-only): worker_load: embedding model acme/config-only is not in the models library; "
       "download acme/config-only first"},
      {"my-own-model", {{"VESMAR_EMBED_REGISTRY", "first"}}, 400,
       "(tried: first): worker_load: unknown embedding registry 'first': " + use_one_of},
      // The candidates that cannot load are passed over until one that can.
      {"Qwen3-Embedding-4B", {{"VESMAR_EMBED_QWEN3_4B_REGISTRIES", "first"}}, 200, "bge-small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.env.empty() ? "" : " with " + c.env.front().first));
    ScriptedEmbedServer s(c.env, {"BAAI/bge-small-en-v1.5"});
    fs::create_directories(s.library() / "acme__config-only");
    std::ofstream(s.library() / "acme__config-only" / "config.json") << "{}";
    auto replies = post_at_once(s, c.model, 20);
    const auto neighbour = s.post("bge-small");
    EXPECT_EQ(neighbour.status, 200) << neighbour.body;
    for (auto& pending : replies) {
      const auto reply = pending.get();
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status == 200) {
        EXPECT_EQ(reply.header("x-vesmar-embedding-registry"), c.answer);
      }
      else EXPECT_NE(reply.body.find(c.answer), std::string::npos) << reply.body;
    }
    // Only bge-small's processes ran, and its resident worker loaded once.
    const auto log = s.log();
    EXPECT_LE(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" load ") != l.npos; }),
              1);
    for (const auto& line : log) {
      EXPECT_TRUE(line.ends_with(" bge-small") || line.ends_with(" ping -")) << line;
    }
  }
}

// Concurrent requests for a model that is not loaded: one of them loads it
// beside the serving worker while the others wait for that load, then use its
// worker or share its refusal. No load shuts down a worker another request
// has just loaded, and a refusal is not tried again by the one-shot script.
TEST(EmbeddingLoadTest, ConcurrentRequestsForOneModelShareOneLoad) {
  struct Case {
    const char* mode;
    int clients;
    int status;
  };
  const Case cases[] = {{"hold_load", 8, 200}, {"hold_load_fail", 4, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedEmbedServer s;
    ASSERT_EQ(s.post("bge-small").status, 200);
    s.set_mode(c.mode);
    auto replies = post_at_once(s, "bge-base", c.clients);
    // The gate lets four requests in: one loads the model, three wait for it.
    // (Bounded well below the clients' 30 s read time-out.)
    const bool three_wait = eventually(
        [&] {
          return occurrences(s.server().harness().log(),
                             "waiting for the running load of BAAI/bge-base-en-v1.5") >= 3;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(three_wait) << s.server().harness().log();
    s.release_loads();
    std::set<double> served_by;
    for (auto& pending : replies) {
      const auto reply = pending.get();
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (reply.status == 200) {
        for (double pid : sources(reply)) served_by.insert(pid);
      } else {
        EXPECT_NE(reply.body.find("(tried: bge-base): worker_load: nope"), std::string::npos) << reply.body;
      }
    }
    const auto log = s.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "w2 load bge-base");
    const auto count = [&](const std::string& part) {
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(" load "), 2);  // bge-small's, then bge-base's
    EXPECT_EQ(count("oneshot"), 0);
    if (c.status == 200) {
      EXPECT_EQ(served_by, std::set<double>{static_cast<double>(s.pid_of(2))});
      EXPECT_EQ(count("w2 shutdown"), 0);
      EXPECT_TRUE(process_gone(s.pid_of(0)));  // bge-small's worker made way once bge-base had loaded
    } else {
      s.set_mode("ok");
      const auto served = s.post("bge-small");
      ASSERT_EQ(served.status, 200) << served.body;
      EXPECT_EQ(sources(served), (std::vector<double>(2, s.pid_of(0))));
    }
  }
}

// Damaged copies of a good model, each named by eight clients at once while a
// neighbour keeps asking bge-small, with the real worker: each damaged folder
// starts one load, whose refusal blames the files (`model_files`) and answers
// every client and every repeat without a process, and the neighbour is
// served throughout. Once a folder holds good files again, it loads and serves.
TEST(EmbeddingLoadTest, DamagedModelsLoadOnceAndTheNeighbourIsServed) {
  TempDir library;
  const auto good = library.path() / "BAAI__bge-small-en-v1.5";
  ASSERT_NO_FATAL_FAILURE(make_tiny_bert(good));
  struct Damage {
    std::string repository;
    std::function<void(const fs::path&)> apply;
    std::string reason;  // a part of the loader's error
  };
  const std::vector<Damage> damages = {
      {"acme/empty-weights", [](const fs::path& d) { std::ofstream(d / "model.safetensors", std::ios::trunc); },
       "Unable to read"},
      {"acme/garbage-weights",
       [](const fs::path& d) { std::ofstream(d / "model.safetensors", std::ios::trunc) << std::string(4096, '\x7f'); },
       "header"},
      {"acme/truncated-weights",
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") / 2); },
       "exceeding the size of the file"},
      {"acme/bad-config", [](const fs::path& d) { std::ofstream(d / "config.json", std::ios::trunc) << "{\"a\": "; },
       "Expecting value"},
      {"acme/unfit-tokenizer",
       [](const fs::path& d) {
         std::ofstream(d / "tokenizer.json", std::ios::trunc) << R"({"version":"1.0","model":{"type":"NoSuchModel"}})";
       },
       "tokenizer.json does not fit: data did not match any variant"},
  };
  const auto folder = [&](const Damage& d) { return library.path() / ("acme__" + d.repository.substr(5)); };
  for (const auto& d : damages) {
    fs::copy(good, folder(d), fs::copy_options::recursive);
    d.apply(folder(d));
  }
  ChatServer server(real_embed_env(library.path(), {{"VESMAR_EMBED_MAX_INFLIGHT", std::nullopt}}));
  const auto post = [&](const std::string& model) { return embed(server, {{"model", model}, {"input", "hello"}}); };
  const auto loads_of = [&](const std::string& repository) {
    return occurrences(server.harness().log(), "mlx embed resident: spawning for " + repository);
  };
  ASSERT_EQ(post("bge-small").status, 200);

  std::vector<std::vector<std::future<HttpReply>>> replies;
  for (const auto& d : damages) {
    replies.emplace_back();
    for (int i = 0; i < 8; ++i) replies.back().push_back(std::async(std::launch::async, [&, d] { return post(d.repository); }));
  }
  const auto all_answered = [&] {
    return std::all_of(replies.begin(), replies.end(), [](const auto& group) {
      return std::all_of(group.begin(), group.end(), [](const auto& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    });
  };
  int neighbours = 0;
  do {
    const auto neighbour = post("bge-small");
    EXPECT_EQ(neighbour.status, 200) << neighbour.body;
    ++neighbours;
  } while (!all_answered());
  EXPECT_GE(neighbours, 1);

  for (std::size_t i = 0; i < damages.size(); ++i) {
    const auto& d = damages[i];
    SCOPED_TRACE(d.repository);
    std::set<std::string> errors;
    for (auto& pending : replies[i]) {
      const auto reply = pending.get();
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_NE(reply.body.find("(tried: " + d.repository + "): model_files: cannot load embedding model " +
                                d.repository + ": "),
                std::string::npos)
          << reply.body;
      EXPECT_NE(reply.body.find(d.reason), std::string::npos) << reply.body;
      errors.insert(nlohmann::json::parse(reply.body)["error"].dump());
    }
    EXPECT_EQ(errors.size(), 1u);  // one load's refusal, shared
    EXPECT_EQ(loads_of(d.repository), 1u);
    // The repeat: the same answer, no process.
    const auto again = post(d.repository);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(std::set<std::string>{nlohmann::json::parse(again.body)["error"].dump()}, errors);
    EXPECT_EQ(loads_of(d.repository), 1u);
  }
  EXPECT_EQ(occurrences(server.harness().log(), "subprocess fallback"), 0u);
  EXPECT_EQ(loads_of("bge-small"), 1u);  // the neighbour's worker was never stopped

  // Good files again: the model loads and serves.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.repository);
    for (const auto* name : {"config.json", "model.safetensors", "tokenizer.json"}) {
      fs::copy_file(good / name, folder(d) / name, fs::copy_options::overwrite_existing);
    }
    const auto served = post(d.repository);
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(loads_of(d.repository), 2u);
  }
}

// A failed load is remembered with its folder's files, on either road: the
// repeats, even many at once, get the same refusal without a process. A
// failure the files caused lasts until they change (new weights, a file
// added); any other (a load failed for another reason, a process killed while
// loading) lasts a few seconds, after which the next request loads again and,
// its cause gone, is served.
TEST(EmbeddingLoadTest, AFailedLoadIsRememberedAsLongAsItsCause) {
  struct Case {
    const char* road;
    EnvOverrides env;
    const char* mode;
    bool files;           // the files' fault: remembered until they change
    const char* refusal;  // a part of the answer
    const char* load;     // the log line of one load
  };
  const EnvOverrides one_shot = {{"VESMAR_EMBED_RESIDENT", "0"}};
  const Case cases[] = {
      {"resident", {}, "load_fail_files", true, "(tried: acme/broken): model_files: nope", "load acme/broken"},
      {"one-shot", one_shot, "load_fail_files", true, "(tried: acme/broken): model_files: no model",
       "oneshot acme/broken"},
      {"resident", {}, "load_fail", false, "(tried: acme/broken): worker_load: nope", "load acme/broken"},
      {"one-shot", one_shot, "load_fail", false, "(tried: acme/broken): worker_load: no model", "oneshot acme/broken"},
      {"resident", {}, "load_killed", false, "(tried: acme/broken): embed worker load JSON: unexpected EOF",
       "load acme/broken"},
      {"one-shot", one_shot, "load_killed", false, "(tried: acme/broken): mlx_ipc_embed 退出码 None",
       "oneshot acme/broken"},
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
      {"new weights", [](const fs::path& dir) { std::ofstream(dir / "model.safetensors") << "other bytes"; }},
      {"a file added", [](const fs::path& dir) { std::ofstream(dir / "tokenizer.json") << "{}"; }},
  };
  auto library = registry_repositories();
  library.push_back("acme/broken");
  std::vector<std::unique_ptr<ScriptedEmbedServer>> servers;
  std::vector<nlohmann::json> errors;
  const auto loads = [&](std::size_t i) {
    const auto log = servers[i]->log();
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(cases[i].load); });
  };
  // Every case fails its first load, and its repeats are answered from memory.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.road) + " " + c.mode);
    const std::size_t i = servers.size();
    auto& s = *servers.emplace_back(std::make_unique<ScriptedEmbedServer>(c.env, library));
    s.set_mode(c.mode);
    const auto first = s.post("acme/broken");
    EXPECT_EQ(first.status, 400) << first.body;
    EXPECT_NE(first.body.find(c.refusal), std::string::npos) << first.body;
    errors.push_back(nlohmann::json::parse(first.body)["error"]);
    for (auto& pending : post_at_once(s, "acme/broken", 4)) {
      const auto again = pending.get();
      EXPECT_EQ(again.status, 400);
      EXPECT_EQ(nlohmann::json::parse(again.body)["error"], errors[i]);
    }
    EXPECT_EQ(loads(i), 1);
    EXPECT_EQ(s.log().size(), 1u);  // nothing else started either
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the memory of a passing cause
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.road) + " " + c.mode);
    auto& s = *servers[i];
    if (!c.files) {
      s.set_mode("ok");
      const auto served = s.post("acme/broken");
      EXPECT_EQ(served.status, 200) << served.body;
      EXPECT_EQ(loads(i), 2);
      continue;
    }
    const auto still = s.post("acme/broken");
    EXPECT_EQ(still.status, 400);
    EXPECT_EQ(nlohmann::json::parse(still.body)["error"], errors[i]);
    EXPECT_EQ(loads(i), 1);
    for (const auto& [label, change] : changes) {
      SCOPED_TRACE(label);
      const auto before = loads(i);
      change(s.library() / "acme__broken");
      EXPECT_EQ(s.post("acme/broken").status, 400);
      EXPECT_EQ(s.post("acme/broken").status, 400);
      EXPECT_EQ(loads(i), before + 1);
    }
    // Once the model loads, it is served.
    std::ofstream(s.library() / "acme__broken" / "config.json") << "{\"fixed\": true}";
    s.set_mode("ok");
    EXPECT_EQ(s.post("acme/broken").status, 200);
  }
}

// The real loader blames the model's files only when reading them failed. A
// package module that fails to import (half written: a syntax error, a name it
// lacks; or an import error), put in place of transformers' BERT configuration
// by a sitecustomize on PYTHONPATH, is answered `worker_load`, never
// `model_files`; the repeat gets that answer without a process; and once the
// module is whole again the next request loads the model and is served at
// once, on either road. So is a half-written configuration module inside the
// BERT package folder, which transformers' lazy loader reports only as a name
// the package lacks, and whose repair in place is seen at once too, wherever
// the file was cut (before the line that first names its class, after it, or
// all of it).
TEST(EmbeddingLoadTest, ABrokenPackageIsNotBlamedOnTheFilesAndIsUsedOnceMended) {
  TempDir library;
  const auto good = library.path() / "BAAI__bge-small-en-v1.5";
  ASSERT_NO_FATAL_FAILURE(make_tiny_bert(good));
  const auto located = run_program(
      test_python(), {test_python(), "-c", "import os, transformers; print(os.path.dirname(transformers.__file__))"});
  ASSERT_EQ(located.exit_code, 0) << located.err;
  const fs::path installed(std::string(trim(located.out)));
  const fs::path config_module = fs::path("models") / "bert" / "configuration_bert.py";
  const auto module_text = [](const std::string& text) {
    return [text](const fs::path& shadow) { std::ofstream(shadow / "configuration_bert.py") << text; };
  };
  const auto remove_module = [](const fs::path& shadow) { fs::remove(shadow / "configuration_bert.py"); };
  // transformers as a tree of links to the installed files, found first on
  // PYTHONPATH, whose configuration module is the installed one cut at the
  // offset `at` gives.
  const auto cut_in_package = [&](std::function<std::size_t(const std::string&)> at) {
    return [&installed, &config_module, at](const fs::path& shadow) {
      const auto tree = shadow / "transformers";
      if (!fs::exists(tree)) {
        fs::create_directory(tree);
        for (auto it = fs::recursive_directory_iterator(installed); it != fs::recursive_directory_iterator(); ++it) {
          const auto copy = tree / it->path().lexically_relative(installed);
          if (!it->is_directory()) {
            fs::create_symlink(it->path(), copy);
          } else if (it->path().filename() == "__pycache__") {
            it.disable_recursion_pending();
          } else {
            fs::create_directory(copy);
          }
        }
      }
      std::ifstream in(installed / config_module);
      const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      fs::remove(tree / config_module);
      std::ofstream(tree / config_module) << whole.substr(0, at(whole));
    };
  };
  const auto mend_in_package = [&](const fs::path& shadow) {
    fs::copy_file(installed / config_module, shadow / "transformers" / config_module,
                  fs::copy_options::overwrite_existing);
  };
  struct Breakage {
    const char* name;
    std::function<void(const fs::path&)> apply;  // puts the broken module in the shadow folder
    std::function<void(const fs::path&)> mend;
    const char* reason;  // a part of the answer
  };
  const Breakage breakages[] = {
      {"syntax error", module_text("class BertConfig(\n"), remove_module, "(configuration_bert.py, line 1)"},
      {"a name it lacks", module_text("import transformers\ntransformers.no_such_name\n"), remove_module,
       "Could not import module 'BertConfig'"},
      {"import error", module_text("raise ImportError('transformers is broken here')\n"), remove_module,
       "transformers is broken here"},
      {"half written in its package, cut before the line that first names its class",
       cut_in_package([](const std::string& whole) { return whole.rfind('\n', whole.find("BertConfig")) + 1; }),
       mend_in_package, "module transformers has no attribute BertConfig"},
      {"half written in its package, cut after that line",
       cut_in_package([](const std::string& whole) { return whole.size() / 2; }), mend_in_package,
       "module transformers has no attribute BertConfig"},
      {"emptied in its package", cut_in_package([](const std::string&) { return std::size_t{0}; }), mend_in_package,
       "module transformers has no attribute BertConfig"},
  };
  for (std::size_t i = 0; i < std::size(breakages); ++i) {
    fs::copy(good, library.path() / ("acme__pkg-" + std::to_string(i)), fs::copy_options::recursive);
  }
  struct Road {
    const char* name;
    EnvOverrides env;
  };
  const Road roads[] = {{"resident", {}}, {"one-shot", {{"VESMAR_EMBED_RESIDENT", "0"}}}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // The sitecustomize, the broken module (or package) while there is one,
    // and a line per import of it or of the BERT package.
    TempDir shadow;
    std::ofstream(shadow.path() / "sitecustomize.py")
        << "import importlib.util, os, sys\n"
           "HERE = os.path.dirname(os.path.abspath(__file__))\n"
           "def imported():\n"
           "    with open(os.path.join(HERE, 'imports'), 'a') as f:\n"
           "        f.write('import\\n')\n"
           "class Shadow:\n"
           "    def find_spec(self, name, path=None, target=None):\n"
           "        module = os.path.join(HERE, 'configuration_bert.py')\n"
           "        if name == 'transformers.models.bert':\n"
           "            imported()\n"
           "        if name != 'transformers.models.bert.configuration_bert' or not os.path.exists(module):\n"
           "            return None\n"
           "        imported()\n"
           "        return importlib.util.spec_from_file_location(name, module)\n"
           "sys.meta_path.insert(0, Shadow())\n";
    const auto imports = [&] {
      std::ifstream in(shadow.path() / "imports");
      return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    EnvOverrides env = road.env;
    env.emplace_back("PYTHONPATH", shadow.path().string());
    ChatServer server(real_embed_env(library.path(), env));
    const auto post = [&](const std::string& model) { return embed(server, {{"model", model}, {"input", "hello"}}); };
    for (std::size_t i = 0; i < std::size(breakages); ++i) {
      const auto& b = breakages[i];
      const std::string repository = "acme/pkg-" + std::to_string(i);
      SCOPED_TRACE(b.name);
      b.apply(shadow.path());
      const auto refused = post(repository);
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_NE(refused.body.find("(tried: " + repository + "): worker_load: cannot load embedding model " +
                                  repository + ": "),
                std::string::npos)
          << refused.body;
      EXPECT_NE(refused.body.find(b.reason), std::string::npos) << refused.body;
      const auto before = imports();
      EXPECT_GE(before, 1);
      const auto again = post(repository);
      EXPECT_EQ(again.status, 400);
      EXPECT_EQ(nlohmann::json::parse(again.body)["error"], nlohmann::json::parse(refused.body)["error"]);
      EXPECT_EQ(imports(), before);  // answered from memory: no process imported the module again
      b.mend(shadow.path());
      const auto served = post(repository);
      EXPECT_EQ(served.status, 200) << served.body;
    }
  }
}

// A one-shot run killed while it encodes, after its model loaded (as one
// killed for a client's large input), fails that request alone: the next
// request for the model starts a run and is served. One killed before its
// model loaded failed the load, which is remembered.
TEST(EmbeddingLoadTest, AOneShotRunKilledWhileEncodingFailsThatRequestAlone) {
  struct Case {
    const char* mode;
    int next_status;
    std::size_t runs;
  };
  const Case cases[] = {{"encode_killed", 200, 2}, {"load_killed", 400, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedEmbedServer s(EnvOverrides{{"VESMAR_EMBED_RESIDENT", "0"}});
    s.set_mode(c.mode);
    const auto killed = s.post("bge-small");
    EXPECT_NE(killed.status, 200);
    EXPECT_NE(killed.body.find("mlx_ipc_embed 退出码 None"), std::string::npos) << killed.body;
    s.set_mode("ok");
    const auto next = s.post("bge-small");
    EXPECT_EQ(next.status, c.next_status) << next.body;
    EXPECT_EQ(s.log().size(), c.runs);
  }
}

// The embedding worker needs mlx alone: the interpreter that runs it is
// checked for that import only, never for mlx_lm (a check that takes seconds
// of the first request on a fresh server). The stand-in interpreter notes
// each check and runs the test's Python for everything.
TEST(EmbeddingWorkerTest, TheWorkersInterpreterIsCheckedForMlxAlone) {
  TempDir scratch;
  const auto python = scratch.path() / "python";
  const auto checks = scratch.path() / "checks";
  write_file(python, "#!/bin/sh\nif [ \"$1\" = -c ]; then printf '%s\\n' \"$2\" >> '" + checks.string() +
                         "'; fi\nexec '" + test_python() + "' \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);
  // No chat model: nothing but the embeddings requests chooses an interpreter.
  ScriptedEmbedServer s({{"VESMAR_PYTHON", python.string()}, {"NORVIX_HARNESS_MODEL_ID", std::nullopt}});
  for (const auto* model : {"bge-small", "bge-base"}) {
    const auto reply = s.post(model);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w2 load bge-base",
                                               "w1 shutdown -", "w2 encode bge-base"}));
  std::ifstream in(checks);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"import mlx.core"}) << s.server().harness().log();
}

// A model name the worker scripts cannot resolve is served by its fallback
// name's resident worker; no worker is started for the name itself.
TEST(EmbeddingWorkerTest, AnUnknownNameIsServedByItsFallbacksResidentWorker) {
  struct Case {
    const char* model;
    const char* registry;                   // the answering registry name
    std::vector<std::string> after_first;  // what the workers received after the first request
  };
  const Case cases[] = {
      {"text-embedding-ada-002", "bge-small", {"w1 ping -", "w1 encode bge-small"}},
      {"my-own-model", "gte-small", {"w2 load gte-small", "w1 shutdown -", "w2 encode gte-small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ScriptedEmbedServer s(EnvOverrides{{"VESMAR_EMBED_REGISTRY", "gte-small"}});
    ASSERT_EQ(s.post("bge-small").status, 200);
    const auto reply = s.post(c.model);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("x-vesmar-embedding-registry"), c.registry);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["model"], c.model);
    auto log = s.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), c.after_first);
  }
}

// A request still waiting for the embeddings gate when the server stops is
// in flight: it is served once the request holding the gate has finished,
// both within the drain's grace, instead of being refused.
TEST(EmbeddingWorkerTest, ARequestWaitingForTheGateWhenTheServerStopsIsServed) {
  ScriptedEmbedServer s(EnvOverrides{{"VESMAR_EMBED_MAX_INFLIGHT", "1"}});
  s.set_mode("late");
  const auto port = s.server().port();
  const auto request = [&](const char* text) {
    const nlohmann::json body = {{"model", "bge-small"}, {"input", text}};
    return build_request("POST", "/v1/embeddings", json_headers(s.server().key()), body.dump());
  };
  HttpConnection holding(port);
  holding.send(request("one two three"));
  const auto held = wait_for_probe(port, "/__test/admission", [&](const nlohmann::json& a) {
    return a["admitted"] == 1 && s.log().size() == 2;  // admitted, and the worker has the encode line
  });
  ASSERT_EQ(held["admitted"], 1);
  s.set_mode("ok");  // the next encode answers at once; the held one still takes its 3 s
  HttpConnection waiting(port);
  waiting.send(request("four"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its head is read; it waits for the gate
  EXPECT_EQ(probe(port, "/__test/admission")["admitted"], 1);
  auto stopped = std::async(std::launch::async, [&] { return s.server().harness().stop(); });
  const auto served_first = holding.read_reply();
  EXPECT_EQ(served_first.status, 200) << served_first.body;
  const auto served_after = waiting.read_reply();
  EXPECT_EQ(served_after.status, 200) << served_after.body;
  EXPECT_EQ(nlohmann::json::parse(served_after.body)["data"].size(), 1u) << served_after.body;
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_GT(s.log().size(), 2u);  // the waiting request reached the worker
}

// A stop that cuts the resident worker's exchange starts no one-shot run, and
// the log says so: "no fallback", never "subprocess fallback".
TEST(EmbeddingWorkerTest, AStopThatCutsTheExchangeLogsNoFallback) {
  ScriptedEmbedServer s;
  s.set_mode("hold_encode");
  HttpConnection holding(s.server().port());
  const nlohmann::json body = {{"model", "bge-small"}, {"input", "a b"}};
  holding.send(build_request("POST", "/v1/embeddings", json_headers(s.server().key()), body.dump()));
  ASSERT_TRUE(eventually([&] { return s.log().size() == 2; }, std::chrono::seconds(20)));  // load, encode
  EXPECT_EQ(s.server().harness().stop(), 0);
  EXPECT_EQ(holding.read_reply().status, 503);
  const auto log = s.server().harness().log();
  EXPECT_NE(log.find("resident embed failed, no fallback ("), std::string::npos) << log;
  EXPECT_EQ(log.find("subprocess fallback"), std::string::npos) << log;
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small"}));
}

TEST(EmbeddingWorkerTest, BrokenExchangesReplaceTheWorker) {
  // Per case: the mode of the second request's worker, what its log adds, and
  // where the vectors come from ("new worker", or the one-shot script).
  struct Case {
    const char* mode;
    std::vector<std::string> after_first;
    bool one_shot_answers;
  };
  const Case cases[] = {
      {"ping_not_ok", {"w1 ping -", "w2 load bge-small", "w2 encode bge-small"}, false},
      // A reply that is not JSON breaks the exchange: the worker goes, the one-shot script answers.
      {"ping_garbage", {"w1 ping -", "o2 oneshot bge-small"}, true},
      // One vector short: the worker goes, the one-shot script answers.
      {"wrong_count", {"w1 ping -", "w1 encode bge-small", "o2 oneshot bge-small"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedEmbedServer s;
    ASSERT_EQ(s.post("bge-small").status, 200);
    s.set_mode(c.mode);
    const auto second = s.post("bge-small");
    ASSERT_EQ(second.status, 200) << second.body;
    auto log = s.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), c.after_first);
    if (c.one_shot_answers) {
      EXPECT_EQ(sources(second), (std::vector<double>{-1, -1}));
      EXPECT_TRUE(process_gone(s.pid_of(0)));
    } else {
      EXPECT_NE(sources(second)[0], s.pid_of(0));
    }
  }
}

// An encode past its deadline is cancelled in its worker, which stays: its
// late reply, read in place of the cancelled answer, never reaches the next
// request, whether it is its vectors or its own error, met before the worker
// read the cancel.
TEST(EmbeddingWorkerTest, ALateReplyNeverReachesTheNextRequest) {
  for (const char* mode : {"late", "late_error"}) {
    SCOPED_TRACE(mode);
    ScriptedEmbedServer s(EnvOverrides{{"VESMAR_EMBED_TIMEOUT_SECS", "1"}});
    // The worker is started first: on a busy machine its start alone may
    // outlast the 1 s deadline, which is not what this case is about.
    HttpReply warm;
    for (int i = 0; i < 10 && warm.status != 200; ++i) warm = s.post("bge-small", {"warm"});
    ASSERT_EQ(warm.status, 200) << warm.body;
    const auto worker = static_cast<int>(sources(warm)[0]);
    const auto started = s.log().size();
    s.set_mode(mode);
    const auto first = s.post("bge-small", {"one two three"});
    EXPECT_EQ(first.status, 504);  // the worker's lateness: a time-out of the server
    EXPECT_NE(first.body.find("embedding_backend_timeout"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("Embedding IPC timed out after 1s (set VESMAR_EMBED_TIMEOUT_SECS to adjust)"),
              std::string::npos);
    // The worker reads the cancel once its late reply is out; the next request
    // (whose own deadline is as short) comes once the slot is free again.
    ASSERT_TRUE(eventually([&] { return s.log().size() == started + 3; }, std::chrono::seconds(20)));
    s.set_mode("ok");
    const auto second = s.post("bge-small", {"x"});
    ASSERT_EQ(second.status, 200) << second.body;
    const auto data = nlohmann::json::parse(second.body)["data"];
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["embedding"][2], 1);  // the word count of "x", not of the late request's text
    const auto log = s.log();
    const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(started), log.end());
    const auto w = log[started - 1].substr(0, log[started - 1].find(' '));
    EXPECT_EQ(after, (std::vector<std::string>{w + " ping -", w + " encode bge-small", w + " cancel -", w + " ping -",
                                               w + " encode bge-small"}));
    EXPECT_EQ(sources(second)[0], worker);
  }
}

TEST(EmbeddingWorkerTest, AClientThatLeavesFreesTheGateAndThePermitAndKeepsTheWorker) {
  ScriptedEmbedServer s(EnvOverrides{{"VESMAR_EMBED_MAX_INFLIGHT", "1"}});
  s.set_mode("late");
  HttpConnection conn(s.server().port());
  const nlohmann::json body = {{"model", "bge-small"}, {"input", "one two three"}};
  conn.send(build_request("POST", "/v1/embeddings", json_headers(s.server().key()), body.dump()));
  const auto held = wait_for_probe(s.server().port(), "/__test/admission", [&](const nlohmann::json& a) {
    return a["admitted"] == 1 && s.log().size() == 2;  // admitted, and the worker has the encode line
  });
  ASSERT_EQ(held["admitted"], 1);
  conn.abort();
  const auto freed =
      wait_for_probe(s.server().port(), "/__test/admission", [](const nlohmann::json& a) { return a["admitted"] == 0; });
  EXPECT_EQ(freed["admitted"], 0);
  // The one gate permit is free again; the late reply was read and dropped,
  // and the same worker answers.
  s.set_mode("ok");
  const auto next = s.post("bge-small", {"x"});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(nlohmann::json::parse(next.body)["data"][0]["embedding"][2], 1);
  EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w1 cancel -",
                                               "w1 ping -", "w1 encode bge-small"}));
  EXPECT_EQ(sources(next)[0], s.pid_of(0));
}

// A worker that answers neither the cancel of an encode whose client left or
// whose deadline passed, nor the encode itself, is shut down once the cancel's
// bound (5 s) has passed, and the next request gets a new worker.
TEST(EmbeddingWorkerTest, AWorkerThatIgnoresTheCancelIsReplacedAfterItsBound) {
  struct Case {
    const char* name;
    EnvOverrides env;
    bool client_leaves;  // else the deadline passes
  };
  const Case cases[] = {
      {"the client leaves", {}, true},
      {"the deadline passes", {{"VESMAR_EMBED_TIMEOUT_SECS", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEmbedServer s(c.env);
    s.set_mode("hold_encode");
    HttpConnection conn(s.server().port());
    const nlohmann::json body = {{"model", "bge-small"}, {"input", "one two three"}};
    conn.send(build_request("POST", "/v1/embeddings", json_headers(s.server().key()), body.dump()));
    ASSERT_TRUE(eventually([&] { return s.log().size() == 2; }, std::chrono::seconds(20)));  // load, encode
    auto ended = std::chrono::steady_clock::now();
    if (c.client_leaves) {
      conn.abort();
    } else {
      EXPECT_EQ(conn.read_reply().status, 504);
      ended = std::chrono::steady_clock::now();
    }
    const int held = s.pid_of(0);
    ASSERT_TRUE(eventually([&] { return process_gone(held); }, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::seconds(4)) << "the cancel had no bound";
    s.set_mode("ok");
    const auto next = s.post("bge-small", {"x"});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(s.log(), (std::vector<std::string>{"w1 load bge-small", "w1 encode bge-small", "w2 load bge-small",
                                                 "w2 encode bge-small"}));
    EXPECT_EQ(sources(next)[0], s.pid_of(2));
  }
}

TEST(EmbeddingWorkerTest, FailuresAreReportedWithTheirCodes) {
  struct Case {
    const char* mode;
    EnvOverrides env;
    std::string refusal;      // in the 400 answer; empty: the one-shot script answers
    std::string log_line;     // in the server log
    std::vector<std::string> worker_log;
  };
  const Case cases[] = {
      // A refused load leaves the slot empty and is the answer: the one-shot
      // script would load the same model.
      {"load_fail", {}, "(tried: bge-small): worker_load: nope",
       "resident embed load failed, no fallback: worker_load: nope", {"w1 load bge-small"}},
      {"encode_code", {}, "", "resident embed failed, subprocess fallback: boom: unknown",
       {"w1 load bge-small", "w1 encode bge-small", "o2 oneshot bge-small"}},
      {"ok", {{"VESMAR_EMBED_RESIDENT", "FALSE"}}, "", "", {"o1 oneshot bge-small"}},
      {"huge", {{"VESMAR_EMBED_RESIDENT", "0"}}, "嵌入 IPC stdout 超过上限", "", {"o1 oneshot bge-small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedEmbedServer s(c.env);
    s.set_mode(c.mode);
    const auto reply = s.post("bge-small");
    if (c.refusal.empty()) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(sources(reply), (std::vector<double>{-1, -1}));
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find("embedding_backend_failed"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body;
    }
    EXPECT_EQ(s.log(), c.worker_log);
    if (!c.log_line.empty()) {
      EXPECT_NE(s.server().harness().log().find(c.log_line), std::string::npos);
    }
  }
}

TEST(EmbeddingsRouteTest, RefusalsTable) {
  struct Case {
    std::string name;
    nlohmann::json body;
    EnvOverrides env;
    int status;
    std::string code;     // the error's code; "" a plain-text refusal of the JSON reader
    std::string message;  // a part of the message
  };
  const nlohmann::json rich_image = {{"image_url", "http://127.0.0.1/a.png"}};
  const nlohmann::json rich_text = {{"text", "a"}};
  const std::vector<Case> cases = {
      {"empty text", {{"model", "m"}, {"input", ""}}, {}, 400, "empty_input", "input must not be an empty string"},
      {"blank text", {{"model", "m"}, {"input", "  \t"}}, {}, 400, "empty_input", "input must not be an empty string"},
      {"empty list", {{"model", "m"}, {"input", nlohmann::json::array()}}, {}, 400, "empty_input",
       "input array must not be empty"},
      {"third element blank", {{"model", "m"}, {"input", {"a", "b", " "}}}, {}, 400, "empty_input",
       "input[2] must not be empty"},
      {"token ids", {{"model", "m"}, {"input", {1, 2, 3}}}, {}, 400, "unsupported_token_input",
       "token id arrays are not supported by this server's embedding backend"},
      {"token id lists", {{"model", "m"}, {"input", {{1, 2}, {3}}}}, {}, 400, "unsupported_token_input", "token id"},
      {"texts and objects mixed", {{"model", "m"}, {"input", nlohmann::json::array({"a", {{"text", "b"}}})}}, {}, 422, "",
       "data did not match any variant of untagged enum EmbeddingInput"},
      {"image_url as an object", {{"model", "m"}, {"input", {{{"image_url", {{"url", "x"}}}}}}}, {}, 422, "",
       "data did not match any variant of untagged enum EmbeddingInput"},
      {"rich item without content", {{"model", "m"}, {"input", {{"text", " "}}}}, {}, 400, "invalid_rich_input",
       "input[0] must include at least one of text/image_url/image/video_url"},
      {"encoding int8", {{"model", "m"}, {"input", "a"}, {"encoding_format", " int8 "}}, {}, 400,
       "invalid_encoding_format", "encoding_format must be 'float' or 'base64', got 'int8'"},
      {"rollout off", {{"model", "qwen3-embedding-4b"}, {"input", "a"}},
       {{"VESMAR_EMBED_ENABLE_TEXT_MODEL", " OFF "}}, 400, "model_rollout_disabled",
       "model 'mlx-community/Qwen3-Embedding-4B-4bit-DWQ' is currently disabled by rollout policy (set "
       "VESMAR_EMBED_ENABLE_TEXT_MODEL=1 to enable)"},
      {"image without a table row", {{"model", "m"}, {"input", rich_image}}, {}, 400, "unknown_multimodal_model",
       "rich multimodal input requires an explicitly supported embedding model id"},
      {"image on the multimodal row", {{"model", "mlx-community/Qwen3-VL-Embedding-2B-4bit"}, {"input", rich_image}},
       {}, 400, "multimodal_backend_not_available", "the current backend only supports text embedding"},
      {"video on the text row", {{"model", "Qwen3-Embedding-4B"}, {"input", {{"video_url", "v"}}}}, {}, 400,
       "unsupported_modality", "this embedding model only accepts text input"},
      {"dimensions 0", {{"model", "m"}, {"input", "a"}, {"dimensions", 0}}, {}, 400, "invalid_dimensions",
       "dimensions must be greater than 0"},
      {"dimensions out of range", {{"model", "QWEN3-EMBEDDING-4B"}, {"input", "a"}, {"dimensions", 16}}, {}, 400,
       "dimensions_out_of_range", "dimensions out of range for model 'mlx-community/Qwen3-Embedding-4B-4bit-DWQ': "
                                  "expected 32..=2560"},
      {"larger than the vectors", {{"model", "m"}, {"input", "a"}, {"dimensions", 13}}, {}, 400, "dimensions_not_supported",
       "backend returned embedding dimension 12 smaller than requested 13 at index 0"},
      {"2049 texts", {{"model", "m"}, {"input", std::vector<std::string>(2049, "a")}}, {}, 400, "too_many_inputs",
       "input must have at most 2048 items, got 2049"},
      {"2049 rich items", {{"model", "m"}, {"input", std::vector<nlohmann::json>(2049, rich_text)}}, {}, 400,
       "too_many_inputs", "input must have at most 2048 items, got 2049"},
      {"300001 tokens", {{"model", "m"}, {"input", std::string(1'200'004, 'a')}}, {}, 400, "input_too_long",
       "input is too long: about 300001 tokens in total, at most 300000 per request"},
      {"every candidate fails", {{"model", "Qwen3-Embedding-4B"}, {"input", "a"}},
       {{"VESMAR_EMBED_QWEN3_4B_REGISTRIES", " first, ,second "}}, 400, "embedding_backend_failed",
       "Embedding failed: all embedding registry candidates failed (tried: first, second, qwen3-embedding-4b, "
       "gte-base, bge-base, bge-small): worker_load: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEmbedServer s(c.env);
    if (c.code == "embedding_backend_failed") s.set_mode("load_fail");
    const auto reply = embed(s.server(), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    const auto metrics = runtime_metrics(s.server());
    if (c.code.empty()) {
      EXPECT_EQ(metrics["totalRequests"], 0);  // the JSON reader refuses before the route counts
      continue;
    }
    const auto error = nlohmann::json::parse(reply.body)["error"];
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error.value("code", std::string()), c.code);
    EXPECT_EQ(metrics["totalRequests"], 1);
    EXPECT_EQ(metrics["totalErrors"], 1);
    EXPECT_EQ(metrics["totalSuccess"], 0);
    // Only the backend's failures and its short vectors come from a worker.
    if (c.code != "embedding_backend_failed" && c.code != "dimensions_not_supported") {
      EXPECT_TRUE(s.log().empty());
    }
  }
}

// The input bounds are inclusive: 2048 items whose texts estimate exactly
// 300000 tokens together are embedded.
TEST(EmbeddingsRouteTest, InputsAtTheBoundsAreServed) {
  ScriptedEmbedServer s;
  std::vector<std::string> texts(2048, "a");
  texts[0] = std::string((300000 - 2047) * 4, 'w');
  const auto reply = s.post("bge-small", texts);
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 500);
  EXPECT_EQ(nlohmann::json::parse(reply.body)["data"].size(), 2048u);
}

TEST(EmbeddingsRouteTest, EncodingsAndMatching) {
  ScriptedEmbedServer s;
  // Per case: the body's extra keys, base64 or numbers, the capability and input kind headers.
  struct Case {
    nlohmann::json body;
    bool base64;
    std::string capability;
    std::string kind;
  };
  const Case cases[] = {
      {{{"model", "bge-small"}, {"input", "a b"}, {"encoding_format", "BASE64"}}, true, "generic", "single_text"},
      {{{"model", "bge-small"}, {"input", {"a b"}}, {"encoding_format", "FLOAT"}}, false, "generic", "text_array"},
      {{{"model", "bge-small"}, {"input", "a b"}, {"encoding_format", ""}}, false, "generic", "single_text"},
      {{{"model", "qwen3-EMBEDDING-4b"}, {"input", {{"type", "text"}, {"text", "a b"}}}}, false,
       "mlx-community/Qwen3-Embedding-4B-4bit-DWQ", "rich_array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto reply = embed(s.server(), c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["model"], c.body["model"]);
    const auto& v = body["data"][0]["embedding"];
    EXPECT_EQ(v.is_string(), c.base64);
    EXPECT_EQ(reply.header("x-vesmar-embedding-capability"), c.capability);
    EXPECT_EQ(reply.header("x-vesmar-embedding-input-kind"), c.kind);
    EXPECT_EQ(body["usage"]["prompt_tokens"], 2);
    if (c.base64) {
      // [pid, 0, 2, 1.0 x 9]: the fourth float, 1.0, is the bytes 00 00 80 3F ("AACAPw" in base64).
      EXPECT_EQ(v.get<std::string>().size(), 64u);  // 48 bytes
      EXPECT_NE(v.get<std::string>().find("AACAPw"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norvix::test
