#include "inference/embed_worker.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "inference/ipc_messages.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_bootstrap.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/worker_exchanges.h"
#include "platform/process.h"
#include "storage/models_library.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kTarget = "tarvel::inference::embed_resident_worker";
constexpr std::size_t kOneShotOutputLimit = 33554432;  // 32 MiB
constexpr Millis kPollSlice{20};                       // how often a wait looks at the cancellation flag
constexpr Millis kExitGrace{2000};                      // a worker asked to stop gets this long

struct ResidentEmbedWorker {
  std::unique_ptr<ChildProcess> child;
  std::string repository;  // the model it loaded
  bool fresh = true;       // loaded and not used since: its load reply showed it alive
};

// The slot. Waiters poll try_lock_for so that a deadline or cancellation ends the wait.
struct Slot {
  std::timed_mutex mu;
  std::unique_ptr<ResidentEmbedWorker> worker;
};
Slot& slot() {
  static auto* s = new Slot();  // never destroyed: a load's thread may still take it as the program exits
  return *s;
}

// What a failed call says about loading its model. A load that failed ends
// the call with its error, with no second try on the one-shot script (which
// would load the same model), and is remembered: until the folder's files
// change when the files caused it (the scripts' code "model_files": config,
// weights or tokenizer unreadable), else for kPassingFailureMemory (memory, a
// missing package, a worker killed while loading), so a storm of requests
// costs one load per interval and a cause that passes is soon forgotten.
enum class LoadVerdict {
  None,   // not a failed load (a spawn failure, a broken encode, the call's own end)
  Failed,
  FilesRefused,
};

constexpr Millis kPassingFailureMemory{5000};

// Embedding models load at most this many at once; later loads queue.
constexpr std::size_t kMaxLoadsAtOnce = 2;
// A load nobody has waited for this long stops: a client that gave up and
// asks again (a client library's retry) finds it still running meanwhile.
constexpr Millis kUnwaitedLoadGrace{5000};
constexpr std::string_view kFilesErrorPrefix = "model_files: ";  // the scripts' code for unreadable model files
constexpr std::string_view kLoadErrorPrefix = "worker_load: ";   // their code for any other failed load

struct CallFailure {
  std::string text;
  LoadVerdict load = LoadVerdict::None;
  // A failed load that is not the files' fault: the package files the scripts
  // say it arose in ("error_files"). The failure is forgotten as soon as one
  // of them changes (a mended package is used at once).
  std::vector<std::string> blamed;
};
CallFailure failure(std::string text) { return CallFailure{std::move(text), LoadVerdict::None, {}}; }

// The verdict of a failure the scripts answered as "<code>: <message>".
LoadVerdict verdict_of_coded(std::string_view text) {
  return text.starts_with(kFilesErrorPrefix) ? LoadVerdict::FilesRefused : LoadVerdict::Failed;
}

// A load of one repository, shared by every call that needs it: queued until
// a place is free, then run on a thread of its own. `waiters` counts the
// calls waiting for it now; once it is done, `failure` is set when it ended
// without its worker in the slot: the answer of every call still waiting.
struct PendingLoad {
  enum class State { Queued, Loading, Done };
  std::string repository;
  std::string registry;
  std::string stamp;
  WorkTicket work;  // of the call that asked first: the load's exchange is entered with it
  State state = State::Queued;
  std::size_t waiters = 0;
  Clock::time_point unwaited_since;  // when the last waiter left
  bool given_up = false;             // ended because nobody waited for it
  std::optional<CallFailure> failure;
};

// A failed load, with the stamp of the folder it read (folder_stamp) and of
// the package files blamed (files_stamp); `until` is set for a failure the
// files did not cause.
struct FailedLoad {
  std::string stamp;
  std::string blamed_stamp;
  CallFailure failure;
  std::optional<Clock::time_point> until;
};

// The loads in progress, and the last failed load, by repository. Its lock
// may be taken while the slot is held, never the other way round.
struct Loads {
  std::mutex mu;
  std::condition_variable changed;
  // The load each call for a repository joins: queued or loading. A load
  // that ends (or is given up) leaves at once, so a later call starts anew.
  std::map<std::string, std::shared_ptr<PendingLoad>> running;
  std::deque<std::shared_ptr<PendingLoad>> queued;  // in the order asked, each with a waiter
  // The loads holding a place: from their thread's start until their
  // process is gone, given up or not (at most kMaxLoadsAtOnce).
  std::vector<std::shared_ptr<PendingLoad>> places;
  std::map<std::string, FailedLoad> failed;
};
Loads& loads() {
  static Loads l;
  return l;
}

constexpr std::size_t kMaxStampEntries = 4096;

// The folder of the models library a repository loads from.
fs::path library_folder(const std::string& repository) {
  const auto slash = repository.find('/');
  return models_library_root() / (repository.substr(0, slash) + "__" + repository.substr(slash + 1));
}

std::string stat_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// What a load of the folder reads, as one text: the folder and every entry
// under it (file links followed) with its identity, size and times, in name
// order. Replacing, rewriting, adding or removing a file changes it. Empty
// when the folder cannot be walked within its bound: a failed load of such a
// folder is remembered only for kPassingFailureMemory.
std::string folder_stamp(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (entries.size() == kMaxStampEntries) return {};
    entries.push_back(it->path().lexically_relative(folder).string() + " " + stat_text(it->path()));
  }
  if (ec) return {};
  std::sort(entries.begin(), entries.end());
  std::string stamp = stat_text(folder);
  for (const auto& e : entries) stamp += "\n" + e;
  return stamp;
}

constexpr std::size_t kMaxBlamedFiles = 8;
constexpr std::size_t kMaxBlamedPath = 4096;

// The identities, sizes and times of the files, one line each.
std::string files_stamp(const std::vector<std::string>& files) {
  std::string stamp;
  for (const auto& f : files) stamp += f + " " + stat_text(f) + "\n";
  return stamp;
}

// The failure of the last load of the repository while it still answers:
// it failed on the files the stamp describes, no package file it blamed has
// changed since and, unless the model's files caused it, its time is not up.
std::optional<CallFailure> remembered_failure_locked(const Loads& l, const std::string& repository,
                                                     const std::string& stamp) {
  auto it = l.failed.find(repository);
  if (it == l.failed.end() || it->second.stamp != stamp) return std::nullopt;
  if (it->second.until && Clock::now() >= *it->second.until) return std::nullopt;
  if (files_stamp(it->second.failure.blamed) != it->second.blamed_stamp) return std::nullopt;
  return it->second.failure;
}

std::optional<CallFailure> remembered_failure(const std::string& repository, const std::string& stamp) {
  auto& l = loads();
  std::lock_guard lock(l.mu);
  return remembered_failure_locked(l, repository, stamp);
}

// Keeps a failed load as its verdict says, or forgets the repository's
// failure once a load of it succeeded (`failed` null).
void record_load_locked(Loads& l, const std::string& repository, const std::string& stamp,
                        const CallFailure* failed) {
  if (failed == nullptr) {
    l.failed.erase(repository);
    return;
  }
  if (failed->load == LoadVerdict::None) return;
  std::optional<Clock::time_point> until;
  if (failed->load != LoadVerdict::FilesRefused || stamp.empty()) until = Clock::now() + kPassingFailureMemory;
  l.failed[repository] = FailedLoad{stamp, files_stamp(failed->blamed), *failed, until};
}

bool gone(const EmbedCallControl& c) { return c.cancelled && c.cancelled->load(); }
bool past(const EmbedCallControl& c) { return Clock::now() >= c.deadline; }

// The error of a wait that ended early, else nullopt.
std::optional<std::string> stop_reason(const EmbedCallControl& c) {
  if (gone(c)) return "embed call cancelled";
  if (past(c)) return "embed call deadline passed";
  return std::nullopt;
}

Millis slice(const EmbedCallControl& c) {
  const auto left = std::chrono::duration_cast<Millis>(c.deadline - Clock::now());
  return std::clamp(left, Millis{0}, kPollSlice);
}

// Writes all bytes within the time left (at most 30 s).
Result<void, std::string> write_until(ChildProcess& child, std::string_view bytes, const EmbedCallControl& c) {
  const auto left = std::chrono::duration_cast<Millis>(c.deadline - Clock::now());
  const auto w = child.write_all(bytes, std::clamp(left, Millis{0}, Millis{30000}));
  if (w.outcome == IoOutcome::Ok) return {};
  if (w.outcome == IoOutcome::TimedOut) return Err(std::string("embed worker: write timed out"));
  return Err(w.error);
}

// Why a wait for a reply line ended without one: the call's own end (its
// caller left, its deadline passed) or a broken pipe.
struct NoReply {
  std::string text;
  bool call_ended = false;
};

// One reply line; Eof comes back as an empty optional line. `unwanted`,
// when given, ends the wait as the call's own end does.
Result<std::optional<std::string>, NoReply> read_reply(ChildProcess& child, const EmbedCallControl& c,
                                                       const std::function<bool()>& unwanted = {}) {
  for (;;) {
    if (auto why = stop_reason(c)) return Err(NoReply{*why, true});
    if (unwanted && unwanted()) return Err(NoReply{"nobody waits for it", true});
    auto line = child.read_line(slice(c));
    if (line.outcome == IoOutcome::Ok) return std::optional<std::string>(std::move(line.line));
    if (line.outcome == IoOutcome::Eof) return std::optional<std::string>();
    if (line.outcome == IoOutcome::Error) return Err(NoReply{line.error, false});
  }
}

std::optional<std::string> string_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool ok_true(const json& j) { return j.is_object() && j.contains("ok") && j["ok"] == true; }

// The package files a failed load's answer blames ("error_files"): absolute
// paths, at most kMaxBlamedFiles; anything else is left out.
std::vector<std::string> blamed_files(const json& j) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("error_files") || !j["error_files"].is_array()) return out;
  for (const auto& f : j["error_files"]) {
    if (out.size() == kMaxBlamedFiles) break;
    if (!f.is_string()) continue;
    const auto& path = f.get_ref<const std::string&>();
    if (path.empty() || path.size() > kMaxBlamedPath || path.front() != '/' || path.find('\0') != std::string::npos) {
      continue;
    }
    out.push_back(path);
  }
  return out;
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Stops a worker: the shutdown line and a short wait when it is idle; a worker
// whose exchange broke may be busy and is terminated at once (SIGTERM, grace,
// SIGKILL, reaped).
void shut_down(std::unique_ptr<ResidentEmbedWorker> worker, bool broken) {
  if (!worker || !worker->child) return;
  auto& child = *worker->child;
  if (!broken) {
    (void)child.write_all("{\"op\":\"shutdown\"}\n", Millis{1000});
    child.close_stdin();
    if (child.wait_for(kExitGrace)) return;
  }
  child.terminate();
}

// Reads EmbedJsonOut: the vectors, or the error text.
Result<EmbedVectors, std::string> vectors_of(const json& out) {
  if (!out.is_object()) return Err(std::string("embed reply is not an object"));
  if (!out.contains("ok") || !out["ok"].is_boolean()) return Err(std::string("embed reply: missing field `ok`"));
  if (!out["ok"].get<bool>()) {
    return Err(string_member(out, "error_code").value_or("unknown") + ": " +
               string_member(out, "error").value_or("unknown"));
  }
  auto it = out.find("embeddings");
  if (it == out.end() || it->is_null()) return Err(std::string("响应缺少 embeddings"));
  if (!it->is_array()) return Err(std::string("embed reply: embeddings is not a list"));
  EmbedVectors vectors;
  vectors.reserve(it->size());
  for (const auto& row : *it) {
    if (!row.is_array()) return Err(std::string("embed reply: an embedding is not a list"));
    std::vector<float> v;
    v.reserve(row.size());
    for (const auto& x : row) {
      if (!x.is_number()) return Err(std::string("embed reply: an embedding value is not a number"));
      v.push_back(static_cast<float>(x.get<double>()));
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

std::string script_beside_chat(std::string_view name, const char* setting) {
  if (const char* v = std::getenv(setting)) {
    const auto t = trim(v);
    if (!t.empty()) return std::string(t);
  }
  std::error_code ec;
  std::vector<std::string> chats;
  if (auto runtime = mlx_runtime()) chats.push_back(runtime->chat_script);
  chats.push_back(mlx_chat_script_path());
  for (const auto& chat : chats) {
    const fs::path p(chat);
    if (chat.empty() || !p.has_parent_path()) continue;
    const auto candidate = p.parent_path() / name;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return {};
}

// Our Python child environment, plus the models library the scripts load
// from; the Hub stays offline for them.
std::vector<std::string> embed_child_environment() {
  auto env = python_child_environment();
  const std::pair<std::string, std::string> extra[] = {
      {"VESMAR_EMBED_MODELS_ROOT", models_library_root().string()},
      {"HF_HUB_OFFLINE", "1"},
      {"TRANSFORMERS_OFFLINE", "1"},
  };
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// Starts the interpreter on the script, all three streams piped; never once
// the program stops.
Result<std::unique_ptr<ChildProcess>, std::string> spawn_script(const std::string& script, std::string_view what) {
  if (worker_exchanges_stopped()) return Err(std::string(kExchangesStopped));
  const auto python = mlx_python_interpreter_path();
  SpawnOptions options;
  options.program = python;
  options.args = {script};
  options.environment = embed_child_environment();
  auto spawned = ChildProcess::spawn(options);
  if (!spawned.ok()) return Err("无法启动 " + std::string(what) + " (" + python + "): " + spawned.error());
  return std::move(*spawned);
}

void register_stopper_once() {
  static std::once_flag once;
  std::call_once(once, [] { register_venv_child_stopper([] { shutdown_embed_worker(); }); });
}

// Starts a worker and loads the model; `unwanted` ends the load (polled
// while it waits for the load's answer), as the program's stop does.
Result<std::unique_ptr<ResidentEmbedWorker>, CallFailure> start_worker(const std::string& registry,
                                                                           const std::string& repository,
                                                                           const EmbedCallControl& c,
                                                                           const std::function<bool()>& unwanted) {
  NVX_LOG_INFO(kTarget, "mlx embed resident: spawning for " + loggable_text(registry));
  const auto script = embed_worker_script_path();
  std::error_code ec;
  if (script.empty() || !fs::exists(script, ec)) return Err(failure("mlx_ipc_embed_worker.py 不存在: " + script));
  register_stopper_once();
  auto spawned = spawn_script(script, "embed worker");
  if (!spawned) return Err(failure(spawned.error()));
  auto worker = std::make_unique<ResidentEmbedWorker>();
  worker->child = std::move(*spawned);
  worker->repository = repository;
  auto& child = *worker->child;
  // Any failure from here on drops `worker`, whose child is then stopped. A
  // worker that breaks off the exchange (it died, it answered nonsense) or
  // does not load within the load's bound failed the load; the program's
  // stop ends it without a verdict.
  const auto broken = [&](std::string text) {
    if (gone(c)) return failure(std::string(kExchangesStopped));
    if (unwanted()) return failure(std::string("embed worker load: stopped, nobody waits for it"));
    if (past(c)) {
      text = "worker_load: the embedding model did not load within " +
             std::to_string(ipc_load_timeout_ms() / 1000) + " s (VESMAR_LEGACY_IPC_LOAD_TIMEOUT_MS)";
    }
    return CallFailure{std::move(text), LoadVerdict::Failed, {}};
  };
  json load;
  load["op"] = "load";
  load["registry"] = registry;
  if (auto w = write_until(child, compact(load) + "\n", c); !w) return Err(broken(w.error()));
  auto line = read_reply(child, c, unwanted);
  if (!line) return Err(broken(line.error().text));
  std::optional<json> reply = *line ? try_parse_json_bounded(trim(**line)) : std::nullopt;
  if (!reply) return Err(broken(std::string("embed worker load JSON: ") + (*line ? "not JSON" : "unexpected EOF")));
  if (!ok_true(*reply)) {
    // Worded as the one-shot script words the same failure.
    auto text = string_member(*reply, "error_code").value_or("worker_load") + ": " +
                string_member(*reply, "error").value_or("unknown");
    if (!child.wait_for(kExitGrace)) child.terminate();
    const auto verdict = verdict_of_coded(text);
    return Err(CallFailure{std::move(text), verdict, blamed_files(*reply)});
  }
  return worker;
}

// The end of a load, on every path: it leaves the table and wakes the calls
// waiting for it, which look at the slot again after a load that put its
// worker there (`failure` empty) and else answer its failure. A failed load
// is remembered with the stamp of the files it read, and a load that
// succeeded forgets the repository's failure; a failure without a load's
// verdict (the program stops, no process could start) is not remembered.
// Called with l.mu held.
void finish_load_locked(Loads& l, PendingLoad& p, std::optional<CallFailure> failure) {
  if (p.state == PendingLoad::State::Done) return;
  if (!failure || failure->load != LoadVerdict::None) {
    record_load_locked(l, p.repository, p.stamp, failure ? &*failure : nullptr);
  }
  p.state = PendingLoad::State::Done;
  p.failure = std::move(failure);
  if (auto it = l.running.find(p.repository); it != l.running.end() && it->second.get() == &p) l.running.erase(it);
  l.changed.notify_all();
}

void finish_load(PendingLoad& p, std::optional<CallFailure> failure) {
  auto& l = loads();
  std::lock_guard lock(l.mu);
  finish_load_locked(l, p, std::move(failure));
}

// A load nobody waits for any more ends: at once when it has not started,
// else on its thread, which stops its process.
void give_up_locked(Loads& l, PendingLoad& p) {
  NVX_LOG_INFO(kTarget, "mlx embed resident: the load of " + loggable_text(p.repository) +
                            " is stopped: nobody waits for it");
  p.given_up = true;
  std::erase_if(l.queued, [&p](const auto& q) { return q.get() == &p; });
  finish_load_locked(l, p, failure(std::string("embed worker load: stopped, nobody waits for it")));
}

// Whether the loading thread stops: its load was given up, or nobody has
// waited for it for kUnwaitedLoadGrace.
bool load_unwanted(PendingLoad& p) {
  auto& l = loads();
  std::lock_guard lock(l.mu);
  if (!p.given_up && p.state != PendingLoad::State::Done && p.waiters == 0 &&
      Clock::now() - p.unwaited_since >= kUnwaitedLoadGrace) {
    give_up_locked(l, p);
  }
  return p.given_up;
}

// Moves queued loads to the free places, in the order asked; answers those
// to start. While loads still queue, loads nobody waits for give their
// places up (each frees once its process is gone), so a call never waits
// behind a load that nobody wants.
std::vector<std::shared_ptr<PendingLoad>> take_places_locked(Loads& l) {
  std::vector<std::shared_ptr<PendingLoad>> start;
  while (!l.queued.empty() && l.places.size() < kMaxLoadsAtOnce) {
    auto p = std::move(l.queued.front());
    l.queued.pop_front();
    p->state = PendingLoad::State::Loading;
    l.places.push_back(p);
    start.push_back(std::move(p));
  }
  auto freeing = static_cast<std::size_t>(
      std::count_if(l.places.begin(), l.places.end(), [](const auto& p) { return p->given_up; }));
  for (const auto& p : l.places) {
    if (freeing >= l.queued.size()) break;
    if (p->given_up || p->waiters > 0) continue;
    give_up_locked(l, *p);
    ++freeing;
  }
  return start;
}

// Joins the running load of the repository, or queues a new one; either way
// the call now waits for it (`pending`). Or the last load failed on the same
// files (`known`). Called with the slot held: a load installs its worker and
// ends under the slot too, so no load can end between the caller's look at
// the slot and its claim, and no second load of a model starts once its
// worker is in place. A failure is remembered under the same lock as the
// load ends, so no call starts a second load of files that have just failed.
struct LoadClaim {
  std::shared_ptr<PendingLoad> pending;
  std::optional<CallFailure> known;
  std::vector<std::shared_ptr<PendingLoad>> start;  // the loads this call starts
};

LoadClaim claim_load(const std::string& registry, const std::string& repository, const std::string& stamp,
                     const WorkTicket& work) {
  auto& l = loads();
  std::lock_guard lock(l.mu);
  LoadClaim claim;
  if (auto it = l.running.find(repository); it != l.running.end()) {
    claim.pending = it->second;
    ++claim.pending->waiters;
    return claim;
  }
  if (auto known = remembered_failure_locked(l, repository, stamp)) {
    claim.known = std::move(known);
    return claim;
  }
  claim.pending = std::make_shared<PendingLoad>();
  claim.pending->repository = repository;
  claim.pending->registry = registry;
  claim.pending->stamp = stamp;
  claim.pending->work = work;
  claim.pending->waiters = 1;
  l.running.emplace(repository, claim.pending);
  l.queued.push_back(claim.pending);
  claim.start = take_places_locked(l);
  return claim;
}

// The call stops waiting for the load. The last waiter to leave drops a
// queued load at once; a running one goes on for kUnwaitedLoadGrace, in
// which a returning caller (a client's retry) finds it still running.
void leave_load_locked(Loads& l, PendingLoad& p) {
  if (--p.waiters > 0 || p.state == PendingLoad::State::Done) return;
  p.unwaited_since = Clock::now();
  if (p.state == PendingLoad::State::Queued) give_up_locked(l, p);
}

// Waits for the load to end (polling this call's deadline and cancellation,
// which end this wait and nothing else); its failure is this call's answer.
Result<void, CallFailure> wait_for_load(const std::shared_ptr<PendingLoad>& theirs, const EmbedCallControl& c) {
  NVX_LOG_INFO(kTarget, "mlx embed resident: waiting for the running load of " + loggable_text(theirs->repository));
  auto& l = loads();
  std::unique_lock lock(l.mu);
  while (theirs->state != PendingLoad::State::Done) {
    if (auto why = stop_reason(c)) {
      leave_load_locked(l, *theirs);
      return Err(failure("embed worker load: " + *why));
    }
    l.changed.wait_for(lock, slice(c));
  }
  if (theirs->failure) return Err(*theirs->failure);
  return {};
}

// The loads belong to the embedding worker's owner, not to the call that
// asked first: each runs on a thread of its own, as an exchange of its own
// (entered with the ticket of the work that asked, so the program's stop
// ends it), bounded by the load time-out of every road. A call that leaves
// or whose deadline passes ends only its wait; the load runs on while others
// wait for it, and stops once nobody does.
struct LoadThreads {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;  // ended flag, thread
};
LoadThreads& load_threads() {
  static auto* threads = new LoadThreads();  // never destroyed: a load may still end after exit begins
  return *threads;
}

// Puts the loaded worker in the slot, shutting down the one it replaces
// first, so no answer comes before it has (its exit is waited for here, on
// the load's own thread). A worker other calls may use is replaced only
// while a call waits for this load; else the loaded worker waits beside it
// until one does, or until the load is given up.
void install_loaded(PendingLoad& p, std::unique_ptr<ResidentEmbedWorker> loaded, const EmbedCallControl& c) {
  auto& s = slot();
  auto& l = loads();
  bool told = false;
  for (;;) {
    std::unique_lock lock(s.mu, std::defer_lock);
    while (!lock.try_lock_for(kPollSlice)) {
      if (load_unwanted(p)) return;  // `loaded` is stopped as it goes
      if (stop_reason(c)) {
        finish_load(p, failure(gone(c) ? std::string(kExchangesStopped)
                                       : "embed worker load: the slot was busy past the load's bound"));
        return;
      }
    }
    // A load that ends after the program's stop began puts no worker in the slot.
    if (worker_exchanges_stopped()) {
      finish_load(p, failure(std::string(kExchangesStopped)));
      return;
    }
    if (load_unwanted(p)) return;
    bool wanted = false;
    {
      std::lock_guard loads_lock(l.mu);
      wanted = p.waiters > 0 || !s.worker;
    }
    if (wanted) {
      shut_down(std::move(s.worker), false);
      s.worker = std::move(loaded);
      finish_load(p, std::nullopt);  // under the slot: no call claims a second load once the worker is there
      return;
    }
    lock.unlock();
    if (!std::exchange(told, true)) {
      NVX_LOG_INFO(kTarget, "mlx embed resident: " + loggable_text(p.repository) +
                                " loaded while nobody waits for it: it waits beside the serving worker");
    }
    std::unique_lock loads_lock(l.mu);
    l.changed.wait_for(loads_lock, slice(c));
  }
}

void run_load(PendingLoad& p, const ExchangeLease& lease) {
  EmbedCallControl c;
  c.deadline = Clock::now() + ipc_load_timeout();
  c.cancelled = lease.cancelled();
  auto started = start_worker(p.registry, p.repository, c, [&p] { return load_unwanted(p); });
  if (!started) {
    finish_load(p, std::move(started).error());
    return;
  }
  install_loaded(p, std::move(*started), c);
}

void start_loads(std::vector<std::shared_ptr<PendingLoad>> start);

// The load's place goes back once its thread is done with its process; the
// next queued loads take the places freed.
void free_place(const std::shared_ptr<PendingLoad>& p) {
  auto& l = loads();
  std::vector<std::shared_ptr<PendingLoad>> next;
  {
    std::lock_guard lock(l.mu);
    std::erase(l.places, p);
    next = take_places_locked(l);
  }
  start_loads(std::move(next));
}

void start_load(const std::shared_ptr<PendingLoad>& p) {
  auto lease = enter_worker_exchange(p->work);
  if (!lease) {
    finish_load(*p, failure(std::string(kExchangesStopped)));
    free_place(p);
    return;
  }
  auto& t = load_threads();
  std::unique_lock lock(t.mu);
  std::erase_if(t.threads, [](auto& entry) {
    if (!entry.first->load()) return false;
    entry.second.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    t.threads.emplace_back(ended, std::thread([p, lease = std::move(lease), ended]() mutable {
      run_load(*p, lease);
      free_place(p);
      lease.release();
      ended->store(true);
    }));
  } catch (const std::system_error& e) {
    lock.unlock();
    NVX_LOG_WARN(kTarget, "mlx embed resident: no thread for the load of " + loggable_text(p->repository) + ": " +
                              e.what());
    finish_load(*p, failure("embed worker load: no thread: " + std::string(e.what())));
    free_place(p);
  }
}

void start_loads(std::vector<std::shared_ptr<PendingLoad>> start) {
  for (const auto& p : start) start_load(p);
}

// Names each encode, so that its cancel reaches it and no other.
constinit std::atomic<std::uint64_t> g_encodes{0};

// Asks the worker to end the exchange whose call ended: for an encode
// (`rid`) its cancel line goes out and its terminal line is read, its
// cancelled answer or its vectors if they were already on their way; for a
// ping, its answer is read. The lines read are dropped. Answers what ended
// the exchange, or why it did not end within kCancelAnswerBound.
Result<std::string, std::string> end_exchange(ChildProcess& child, const std::optional<std::string>& rid) {
  if (worker_exchanges_stopped()) return Err(std::string("the program is stopping"));  // every worker goes then
  if (rid) {
    const json cancel = {{"op", "cancel"}, {"rid", *rid}};
    const auto w = child.write_all(compact(cancel) + "\n", kCancelAnswerBound);
    if (w.outcome == IoOutcome::TimedOut) return Err(std::string("cancel write timed out"));
    if (w.outcome != IoOutcome::Ok) return Err(w.error);
  }
  const auto until = Clock::now() + kCancelAnswerBound;
  for (;;) {
    const auto r = child.read_line_until(until);
    if (r.outcome == IoOutcome::TimedOut) return Err(std::string("not answered in time"));
    if (r.outcome == IoOutcome::Eof) return Err(std::string("end of output"));
    if (r.outcome != IoOutcome::Ok) return Err(r.error);
    const auto text = trim(r.line);
    if (text.empty()) continue;
    const auto line = try_parse_json_bounded(text);
    if (!line || !line->is_object()) return Err(std::string("a line that is not a JSON object"));
    if (!rid) {
      if (ok_true(*line)) return std::string("the ping's answer");
      return Err(std::string("a ping answered without its model loaded, or a line that is not its answer"));
    }
    switch (cancel_answer_of(*line, *rid)) {
      case CancelAnswer::Pending: continue;
      case CancelAnswer::Answered:
        if (ok_true(*line)) return std::string("its vectors");
        return std::string(line->contains("before_cancel") ? "its own error" : "the cancelled answer");
      case CancelAnswer::NotCancelled: return Err(std::string("an error in place of the cancelled answer"));
      case CancelAnswer::OtherExchange: return Err(std::string("a line of another exchange"));
    }
  }
}

// Ends the exchange in the slot whose call ended (`why`) inside the worker,
// which stays loaded; a worker that does not answer that is shut down, so no
// late reply reaches the next call.
CallFailure end_in_worker(Slot& s, const std::optional<std::string>& rid, std::string why) {
  const auto ended = end_exchange(*s.worker->child, rid);
  if (!ended) {
    NVX_LOG_WARN(kTarget, "mlx embed resident: the ended exchange was not answered, worker replaced",
                 {{"rid", rid.value_or("-")}, {"why", ended.error()}});
    shut_down(std::move(s.worker), true);
  } else {
    NVX_LOG_INFO(kTarget, "mlx embed resident: exchange ended in the worker, worker kept",
                 {{"rid", rid.value_or("-")}, {"answer", *ended}, {"why", why}});
  }
  return failure(std::move(why));
}

// Pings the worker in the slot, which serves the call's repository. Answers
// whether it can take the encode line; a broken exchange is an error.
Result<bool, CallFailure> ping_serving(Slot& s, const EmbedCallControl& c) {
  if (auto why = stop_reason(c)) return Err(failure(*why));
  auto& child = *s.worker->child;
  auto broken = [&](std::string text) -> Result<bool, CallFailure> {
    shut_down(std::move(s.worker), true);
    return Err(failure(std::move(text)));
  };
  if (auto w = write_until(child, "{\"op\":\"ping\"}\n", c); !w) return broken(w.error());
  auto line = read_reply(child, c);
  if (!line && line.error().call_ended) return Err(end_in_worker(s, std::nullopt, line.error().text));
  if (!line) return broken(line.error().text);
  std::optional<json> reply = *line ? try_parse_json_bounded(trim(**line)) : std::nullopt;
  if (!reply) return broken("embed worker ping: " + std::string(*line ? "not JSON" : "unexpected EOF"));
  if (ok_true(*reply)) return true;
  NVX_LOG_WARN(kTarget, "mlx embed resident: ping failed, respawning");
  shut_down(std::move(s.worker), true);
  return false;
}

// The encode exchange with the worker in the slot (held by the caller). A
// call that ends meanwhile (its caller left, its deadline passed) cancels its
// encode, which the worker ends before its next batch.
Result<EmbedVectors, CallFailure> encode_on(Slot& s, const std::string& rid, const std::string& encode_line,
                                            std::size_t count, const EmbedCallControl& c) {
  if (auto why = stop_reason(c)) return Err(failure(*why));
  auto& child = *s.worker->child;
  auto broken = [&](std::string text) -> Result<EmbedVectors, CallFailure> {
    shut_down(std::move(s.worker), true);
    return Err(failure(std::move(text)));
  };
  if (auto w = write_until(child, encode_line, c); !w) return broken(w.error());
  auto line = read_reply(child, c);
  if (!line && line.error().call_ended) return Err(end_in_worker(s, rid, line.error().text));
  if (!line) return broken(line.error().text);
  if (!*line) return broken("embed worker: unexpected EOF on encode response");
  auto reply = try_parse_json_bounded(trim(**line));
  if (!reply) return broken("embed worker encode JSON: reply is not JSON");
  auto vectors = vectors_of(*reply);
  if (!vectors) return Err(failure(std::move(vectors).error()));
  if (vectors->size() != count) {
    return broken("embed worker returned " + std::to_string(vectors->size()) + " vectors for " +
                  std::to_string(count) + " texts");
  }
  return std::move(vectors).value();
}

Result<EmbedVectors, CallFailure> resident_attempt(const std::vector<std::string>& texts, const std::string& registry,
                                                   const std::string& repository, const std::string& stamp,
                                                   const EmbedCallControl& c) {
  json encode;
  encode["op"] = "encode";
  encode["registry"] = registry;
  encode["texts"] = texts;
  const std::string rid = "embed-" + std::to_string(g_encodes.fetch_add(1) + 1);
  encode["rid"] = rid;
  const std::string encode_line = compact(encode) + "\n";

  auto& s = slot();
  std::unique_lock lock(s.mu, std::defer_lock);
  auto take_slot = [&]() -> std::optional<CallFailure> {
    while (!lock.try_lock_for(kPollSlice)) {
      if (auto why = stop_reason(c)) return failure("embed worker slot: " + *why);
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto why = take_slot()) return Err(*why);
    if (s.worker && s.worker->repository == repository) {
      // A worker just loaded answered its load line: no ping needed.
      if (std::exchange(s.worker->fresh, false)) return encode_on(s, rid, encode_line, texts.size(), c);
      auto ready = ping_serving(s, c);
      if (!ready) return Err(std::move(ready).error());
      if (*ready) return encode_on(s, rid, encode_line, texts.size(), c);
    }
    // The model loads beside the serving worker, outside the slot, and takes
    // its place only once loaded, so a name that cannot load neither stops
    // nor holds up the worker the other calls use.
    auto claim = claim_load(registry, repository, stamp, c.work);
    lock.unlock();
    if (claim.known) return Err(std::move(*claim.known));
    start_loads(std::move(claim.start));
    if (auto waited = wait_for_load(claim.pending, c); !waited) return Err(std::move(waited).error());
    // The load put its worker in the slot: look at the slot again.
  }
}

std::string exit_code_text(const ExitStatus& st) {
  return st.code ? "Some(" + std::to_string(*st.code) + ")" : "None";
}

// What the one-shot script writes first once its model has loaded.
constexpr std::string_view kOneShotLoadedLine = "{\"loaded\":true}\n";

// A run of the one-shot script. A run that died before its model loaded failed
// the load; one that died after (while encoding this call's texts) failed this
// call alone. An answer with a load's code ("model_files", "worker_load") is a
// failed load too.
Result<EmbedVectors, CallFailure> one_shot_attempt(const std::vector<std::string>& texts, const std::string& registry,
                                                   const EmbedCallControl& c) {
  const auto script = embed_oneshot_script_path();
  std::error_code ec;
  if (script.empty() || !fs::exists(script, ec)) return Err(failure("找不到嵌入脚本: " + script));
  auto spawned = spawn_script(script, "Python");
  if (!spawned) return Err(failure(spawned.error()));
  auto& child = **spawned;  // dropped on every return: a child still running is stopped
  json request;
  request["registry"] = registry;
  request["texts"] = texts;
  if (auto w = write_until(child, compact(request), c); !w) return Err(failure("写入 stdin 失败: " + w.error()));
  child.close_stdin();

  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (auto why = stop_reason(c)) {
      child.kill_now();
      return Err(failure("mlx_ipc_embed: " + *why));
    }
    const auto r = child.read_some(buffer.data(), buffer.size(), slice(c));
    if (r.outcome == IoOutcome::Eof) break;
    if (r.outcome == IoOutcome::Error) return Err(failure("读取 stdout 失败: " + r.error));
    if (out.size() + r.bytes > kOneShotOutputLimit) {
      child.kill_now();
      (void)child.stderr_text(Millis{1000});
      return Err(failure(std::string("嵌入 IPC stdout 超过上限")));
    }
    out.append(buffer.data(), r.bytes);
  }
  std::optional<ExitStatus> status;
  while (!(status = child.wait_for(slice(c)))) {
    if (auto why = stop_reason(c)) {
      child.kill_now();
      return Err(failure("mlx_ipc_embed: " + *why));
    }
  }
  const auto err = child.stderr_text(Millis{1000});
  const bool loaded = std::string_view(out).starts_with(kOneShotLoadedLine);
  if (loaded) out.erase(0, kOneShotLoadedLine.size());
  if (!status->success()) {
    return Err(CallFailure{"mlx_ipc_embed 退出码 " + exit_code_text(*status) + ": " + std::string(trim(err)),
                           loaded ? LoadVerdict::None : LoadVerdict::Failed, {}});
  }
  auto parsed = try_parse_json_bounded(out);
  if (!parsed) return Err(failure(std::string("嵌入响应 JSON 解析失败: output is not JSON")));
  auto vectors = vectors_of(*parsed);
  if (!vectors) {
    auto text = std::move(vectors).error();
    const auto verdict = !loaded && (text.starts_with(kFilesErrorPrefix) || text.starts_with(kLoadErrorPrefix))
                             ? verdict_of_coded(text)
                             : LoadVerdict::None;
    return Err(CallFailure{std::move(text), verdict, blamed_files(*parsed)});
  }
  if (vectors->size() != texts.size()) {
    return Err(failure("mlx_ipc_embed returned " + std::to_string(vectors->size()) + " vectors for " +
               std::to_string(texts.size()) + " texts"));
  }
  return std::move(vectors).value();
}

bool resident_switched_off() {
  const char* v = std::getenv("VESMAR_EMBED_RESIDENT");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "0" || ascii_lower(s) == "false";
}

}  // namespace

std::optional<std::string> embed_repository_for(std::string_view name) {
  const std::string_view id = trim(name);
  const std::string wanted = ascii_lower(id);
  for (const auto& entry : kEmbedRegistry) {
    if (wanted == entry.name) return std::string(entry.repository);
  }
  auto repo_part = [](std::string_view part) {
    if (part.empty() || part.size() > 96 || part.find("..") != std::string_view::npos) return false;
    if (!std::isalnum(static_cast<unsigned char>(part.front()))) return false;
    return std::all_of(part.begin(), part.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    });
  };
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || !repo_part(id.substr(0, slash)) || !repo_part(id.substr(slash + 1))) {
    return std::nullopt;
  }
  return std::string(id);
}

bool embed_registry_knows(std::string_view name) { return embed_repository_for(name).has_value(); }

Result<std::string, std::string> embed_library_repository(std::string_view name) {
  auto repository = embed_repository_for(name);
  if (!repository) {
    std::vector<std::string_view> names;
    for (const auto& entry : kEmbedRegistry) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (auto n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    return Err("worker_load: unknown embedding registry '" + std::string(trim(name)) + "': use one of " + list +
               " or an org/repo id");
  }
  const fs::path folder = library_folder(*repository);
  std::error_code ec;
  bool weights = false;
  if (fs::is_regular_file(folder / "config.json", ec)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !weights; it.increment(ec)) {
      const auto file = it->path().filename().string();
      weights = file.front() != '.' && file.ends_with(".safetensors");
    }
  }
  if (!weights) {
    return Err("worker_load: embedding model " + *repository + " is not in the models library; download " +
               *repository + " first");
  }
  return *repository;
}

std::string embed_worker_script_path() {
  return script_beside_chat("mlx_ipc_embed_worker.py", "VESMAR_MLX_EMBED_WORKER_SCRIPT");
}
std::string embed_oneshot_script_path() { return script_beside_chat("mlx_ipc_embed.py", "VESMAR_MLX_EMBED_SCRIPT"); }

namespace {

Result<EmbedVectors, std::string> embed_routed(const std::vector<std::string>& texts, const std::string& registry_in,
                                               const EmbedCallControl& control) {
  const std::string registry(trim(registry_in));
  if (registry.empty()) return Err(std::string("empty embed registry"));
  // Decided here, before any process starts: a name that cannot load.
  auto repository = embed_library_repository(registry);
  if (!repository) return Err(std::move(repository).error());
  // A load that failed on these very files fails again: its error answers
  // at once, on either road, for as long as its cause is remembered.
  const std::string stamp = folder_stamp(library_folder(*repository));
  if (auto known = remembered_failure(*repository, stamp)) {
    NVX_LOG_INFO(kTarget, "mlx embed: " + loggable_text(*repository) +
                              " failed to load from these files before, not loaded again: " +
                              loggable_text(known->text));
    return Err(std::move(known->text));
  }
  std::error_code ec;
  const auto script = embed_worker_script_path();
  if (!resident_switched_off() && !script.empty() && fs::exists(script, ec)) {
    auto resident = resident_attempt(texts, registry, *repository, stamp, control);
    if (resident) return std::move(resident).value();
    auto& why = resident.error();
    if (why.load != LoadVerdict::None) {
      NVX_LOG_WARN("mlx_embed", "resident embed load failed, no fallback: " + loggable_text(why.text));
      return Err(std::move(why.text));
    }
    // The one-shot script runs only for a call still running, while the
    // program is not stopping: the log says which happened.
    if (auto ended = stop_reason(control)) {
      NVX_LOG_WARN("mlx_embed", "resident embed failed, no fallback (" + *ended + "): " + loggable_text(why.text));
      return Err("embed call ended: " + *ended);
    }
    if (worker_exchanges_stopped()) {
      NVX_LOG_WARN("mlx_embed", "resident embed failed, no fallback (the program is stopping): " +
                                    loggable_text(why.text));
      return Err(std::string(kExchangesStopped));
    }
    NVX_LOG_WARN("mlx_embed", "resident embed failed, subprocess fallback: " + loggable_text(why.text));
  }
  if (auto why = stop_reason(control)) return Err("embed call ended: " + *why);
  auto one_shot = one_shot_attempt(texts, registry, control);
  if (one_shot) return std::move(one_shot).value();
  {
    auto& l = loads();
    std::lock_guard lock(l.mu);
    record_load_locked(l, *repository, stamp, &one_shot.error());
  }
  return Err(std::move(one_shot.error().text));
}

}  // namespace

Result<EmbedVectors, std::string> embed_resident_worker(const std::vector<std::string>& texts,
                                                        const std::string& registry_in,
                                                        const EmbedCallControl& control) {
  const auto lease = enter_worker_exchange(control.work, control.cancelled);
  if (!lease) return Err(std::string(kExchangesStopped));
  EmbedCallControl watched = control;
  watched.cancelled = lease.cancelled();
  return embed_routed(texts, registry_in, watched);
}

void shutdown_embed_worker() {
  auto& s = slot();
  std::unique_lock lock(s.mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(10))) return;
  shut_down(std::move(s.worker), false);
}

}  // namespace norvix
