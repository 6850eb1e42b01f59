#include "inference/embed_worker.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_bootstrap.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "platform/process.h"
#include "storage/models_library.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kTarget = "tarvel::inference::embed_resident_worker";
constexpr std::size_t kOneShotOutputLimit = 33554432;  // 32 MiB
constexpr Millis kPollSlice{100};                      // how often a wait looks at the cancellation flag
constexpr Millis kExitGrace{2000};                      // a worker asked to stop gets this long

struct ResidentEmbedWorker {
  std::unique_ptr<ChildProcess> child;
  std::string registry;
};

// The slot. Waiters poll try_lock_for so that a deadline or cancellation ends the wait.
struct Slot {
  std::timed_mutex mu;
  std::unique_ptr<ResidentEmbedWorker> worker;
};
Slot& slot() {
  static Slot s;
  return s;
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

// One reply line; Eof comes back as an empty optional line.
Result<std::optional<std::string>, std::string> read_reply(ChildProcess& child, const EmbedCallControl& c) {
  for (;;) {
    if (auto why = stop_reason(c)) return Err(*why);
    auto line = child.read_line(slice(c));
    if (line.outcome == IoOutcome::Ok) return std::optional<std::string>(std::move(line.line));
    if (line.outcome == IoOutcome::Eof) return std::optional<std::string>();
    if (line.outcome == IoOutcome::Error) return Err(line.error);
  }
}

std::optional<std::string> string_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool ok_true(const json& j) { return j.is_object() && j.contains("ok") && j["ok"] == true; }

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

// Starts the interpreter on the script, all three streams piped.
Result<std::unique_ptr<ChildProcess>, std::string> spawn_script(const std::string& script, std::string_view what) {
  const auto python = python_interpreter_path();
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

Result<std::unique_ptr<ResidentEmbedWorker>, std::string> start_worker(const std::string& registry,
                                                                       const EmbedCallControl& c) {
  NVX_LOG_INFO(kTarget, "mlx embed resident: spawning for " + loggable_text(registry));
  const auto script = embed_worker_script_path();
  std::error_code ec;
  if (script.empty() || !fs::exists(script, ec)) return Err("mlx_ipc_embed_worker.py 不存在: " + script);
  register_stopper_once();
  auto spawned = spawn_script(script, "embed worker");
  if (!spawned) return Err(spawned.error());
  auto worker = std::make_unique<ResidentEmbedWorker>();
  worker->child = std::move(*spawned);
  worker->registry = registry;
  auto& child = *worker->child;
  // Any failure from here on drops `worker`, whose child is then stopped.
  json load;
  load["op"] = "load";
  load["registry"] = registry;
  if (auto w = write_until(child, compact(load) + "\n", c); !w) return Err(w.error());
  auto line = read_reply(child, c);
  if (!line) return Err(line.error());
  std::optional<json> reply = *line ? try_parse_json_bounded(trim(**line)) : std::nullopt;
  if (!reply) return Err(std::string("embed worker load JSON: ") + (*line ? "not JSON" : "unexpected EOF"));
  if (!ok_true(*reply)) {
    const auto text = coded_error(string_member(*reply, "error_code").value_or("worker_load"),
                                  string_member(*reply, "error").value_or("unknown"));
    if (!child.wait_for(kExitGrace)) child.terminate();
    return Err(text);
  }
  return worker;
}

Result<EmbedVectors, std::string> resident_attempt(const std::vector<std::string>& texts, const std::string& registry_in,
                                                   const EmbedCallControl& c) {
  const std::string registry(trim(registry_in));
  if (registry.empty()) return Err(std::string("empty embed registry"));
  json encode;
  encode["op"] = "encode";
  encode["registry"] = registry;
  encode["texts"] = texts;
  const std::string encode_line = compact(encode) + "\n";

  auto& s = slot();
  std::unique_lock lock(s.mu, std::defer_lock);
  auto take_slot = [&]() -> std::optional<std::string> {
    while (!lock.try_lock_for(kPollSlice)) {
      if (auto why = stop_reason(c)) return "embed worker slot: " + *why;
    }
    return std::nullopt;
  };
  if (auto why = take_slot()) return Err(*why);

  if (s.worker && s.worker->registry != registry) {
    // Another model is serving: the new one loads beside it, outside the slot,
    // and takes its place only once loaded, so a name that cannot load
    // neither stops nor holds up the worker the other requests use.
    lock.unlock();
    auto started = start_worker(registry, c);
    if (!started) return Err(started.error());
    if (auto why = take_slot()) return Err(*why);  // `started` is stopped as it goes
    shut_down(std::move(s.worker), false);
    s.worker = std::move(*started);
  } else if (s.worker) {
    auto& child = *s.worker->child;
    auto broken = [&](std::string text) -> Result<EmbedVectors, std::string> {
      shut_down(std::move(s.worker), true);
      return Err(std::move(text));
    };
    if (auto w = write_until(child, "{\"op\":\"ping\"}\n", c); !w) return broken(w.error());
    auto line = read_reply(child, c);
    if (!line) return broken(line.error());
    std::optional<json> reply = *line ? try_parse_json_bounded(trim(**line)) : std::nullopt;
    if (!reply) return broken("embed worker ping: " + std::string(*line ? "not JSON" : "unexpected EOF"));
    if (!ok_true(*reply)) {
      NVX_LOG_WARN(kTarget, "mlx embed resident: ping failed, respawning");
      shut_down(std::move(s.worker), true);
    }
  }
  if (!s.worker) {
    auto started = start_worker(registry, c);
    if (!started) return Err(started.error());
    s.worker = std::move(*started);
  }

  auto& child = *s.worker->child;
  auto broken = [&](std::string text) -> Result<EmbedVectors, std::string> {
    shut_down(std::move(s.worker), true);
    return Err(std::move(text));
  };
  if (auto w = write_until(child, encode_line, c); !w) return broken(w.error());
  auto line = read_reply(child, c);
  if (!line) return broken(line.error());
  if (!*line) return broken("embed worker: unexpected EOF on encode response");
  auto reply = try_parse_json_bounded(trim(**line));
  if (!reply) return broken("embed worker encode JSON: reply is not JSON");
  auto vectors = vectors_of(*reply);
  if (vectors && vectors->size() != texts.size()) {
    return broken("embed worker returned " + std::to_string(vectors->size()) + " vectors for " +
                  std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

std::string exit_code_text(const ExitStatus& st) {
  return st.code ? "Some(" + std::to_string(*st.code) + ")" : "None";
}

Result<EmbedVectors, std::string> one_shot_attempt(const std::vector<std::string>& texts, const std::string& registry,
                                                   const EmbedCallControl& c) {
  const auto script = embed_oneshot_script_path();
  std::error_code ec;
  if (script.empty() || !fs::exists(script, ec)) return Err("找不到嵌入脚本: " + script);
  auto spawned = spawn_script(script, "Python");
  if (!spawned) return Err(spawned.error());
  auto& child = **spawned;  // dropped on every return: a child still running is stopped
  json request;
  request["registry"] = registry;
  request["texts"] = texts;
  if (auto w = write_until(child, compact(request), c); !w) return Err("写入 stdin 失败: " + w.error());
  child.close_stdin();

  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (auto why = stop_reason(c)) {
      child.kill_now();
      return Err("mlx_ipc_embed: " + *why);
    }
    const auto r = child.read_some(buffer.data(), buffer.size(), slice(c));
    if (r.outcome == IoOutcome::Eof) break;
    if (r.outcome == IoOutcome::Error) return Err("读取 stdout 失败: " + r.error);
    if (out.size() + r.bytes > kOneShotOutputLimit) {
      child.kill_now();
      (void)child.stderr_text(Millis{1000});
      return Err(std::string("嵌入 IPC stdout 超过上限"));
    }
    out.append(buffer.data(), r.bytes);
  }
  std::optional<ExitStatus> status;
  while (!(status = child.wait_for(slice(c)))) {
    if (auto why = stop_reason(c)) {
      child.kill_now();
      return Err("mlx_ipc_embed: " + *why);
    }
  }
  const auto err = child.stderr_text(Millis{1000});
  if (!status->success()) return Err("mlx_ipc_embed 退出码 " + exit_code_text(*status) + ": " + std::string(trim(err)));
  auto parsed = try_parse_json_bounded(out);
  if (!parsed) return Err(std::string("嵌入响应 JSON 解析失败: output is not JSON"));
  auto vectors = vectors_of(*parsed);
  if (vectors && vectors->size() != texts.size()) {
    return Err("mlx_ipc_embed returned " + std::to_string(vectors->size()) + " vectors for " +
               std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

bool resident_switched_off() {
  const char* v = std::getenv("VESMAR_EMBED_RESIDENT");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "0" || ascii_lower(s) == "false";
}

}  // namespace

bool embed_registry_knows(std::string_view name) {
  const std::string wanted = ascii_lower(trim(name));
  if (std::find(kEmbedRegistryNames.begin(), kEmbedRegistryNames.end(), wanted) != kEmbedRegistryNames.end()) {
    return true;
  }
  auto repo_part = [](std::string_view part) {
    if (part.empty() || part.size() > 96 || part.find("..") != std::string_view::npos) return false;
    if (!std::isalnum(static_cast<unsigned char>(part.front()))) return false;
    return std::all_of(part.begin(), part.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    });
  };
  const std::string_view id = trim(name);
  const auto slash = id.find('/');
  return slash != std::string_view::npos && repo_part(id.substr(0, slash)) && repo_part(id.substr(slash + 1));
}

std::string embed_worker_script_path() {
  return script_beside_chat("mlx_ipc_embed_worker.py", "VESMAR_MLX_EMBED_WORKER_SCRIPT");
}
std::string embed_oneshot_script_path() { return script_beside_chat("mlx_ipc_embed.py", "VESMAR_MLX_EMBED_SCRIPT"); }

Result<EmbedVectors, std::string> embed_resident_worker(const std::vector<std::string>& texts,
                                                        const std::string& registry, const EmbedCallControl& control) {
  std::error_code ec;
  const auto script = embed_worker_script_path();
  if (!resident_switched_off() && !script.empty() && fs::exists(script, ec)) {
    auto resident = resident_attempt(texts, registry, control);
    if (resident) return resident;
    NVX_LOG_WARN("mlx_embed", "resident embed failed, subprocess fallback: " + loggable_text(resident.error()));
  }
  if (auto why = stop_reason(control)) return Err("embed call ended: " + *why);
  return one_shot_attempt(texts, registry, control);
}

void shutdown_embed_worker() {
  auto& s = slot();
  std::unique_lock lock(s.mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(10))) return;
  shut_down(std::move(s.worker), false);
}

}  // namespace norvix
