// What a command body sees and gives back, and the adapter families that
// bind bodies to table names.
//
// A body runs on the job its call was posted to (sync lane or pool) after
// every argument was taken; it may block. It answers by returning a Reply;
// the dispatcher answers the call with it exactly once. Every command of the
// table has a bound body; one without (a build fault) answers that it is not
// available.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "commands/arguments.h"
#include "commands/bridge.h"
#include "commands/catalogue.h"

namespace norvix::commands {

struct Reply {
  bool ok = true;
  // Records keep the order of their declared members on the way to the page;
  // an object built as a map (nlohmann::json) arrives with its keys sorted.
  nlohmann::ordered_json value;
  // The body handed the answer to a responder from `CommandContext::defer`.
  bool deferred = false;
};

// Answers the call later, from any thread; only the first use counts.
using Responder = std::function<void(Reply)>;

struct CommandContext {
  const CommandSpec& spec;
  const TakenArgs& args;
  const AppStates& states;
  const AppHandle& app;
  // For a body that waits for something without holding its thread: take a
  // responder, return deferred(). A responder dropped unused still answers.
  std::function<Responder()> defer;
};

using CommandBody = Reply (*)(const CommandContext&);

struct CommandBinding {
  std::string_view name;
  CommandBody body;
};

inline Reply succeed(nlohmann::ordered_json value = nullptr) { return {true, std::move(value)}; }
inline Reply deferred() { return {true, nullptr, true}; }

// A failure in the command's own form: the error's object for AppError
// commands, else its text form as a string.
Reply fail(const CommandSpec& spec, const AppError& error);
// A failure whose message is plain text: an Internal error for AppError
// commands, else the text itself.
Reply fail_text(const CommandSpec& spec, std::string message);

// "{command} is not available in this build (needs {what}) / 此版本尚不支持 {command}（需要 {what}）"
std::string not_available_text(const CommandSpec& spec);

template <class T>
Reply reply_with(const CommandSpec& spec, Result<T> result) {
  if (!result.ok()) return fail(spec, result.error());
  return succeed(std::move(result).value());
}
template <class T>
Reply reply_with(const CommandSpec& spec, Result<T, std::string> result) {
  if (!result.ok()) return fail_text(spec, std::move(result).error());
  return succeed(std::move(result).value());
}
inline Reply reply_with(const CommandSpec& spec, Status<> status) {
  if (!status.ok()) return fail(spec, status.error());
  return succeed();
}
inline Reply reply_with(const CommandSpec& spec, Status<std::string> status) {
  if (!status.ok()) return fail_text(spec, std::move(status).error());
  return succeed();
}

// The bound bodies, one family per file.
std::span<const CommandBinding> greeting_commands();
std::span<const CommandBinding> model_commands();
std::span<const CommandBinding> download_commands();
std::span<const CommandBinding> hub_commands();
std::span<const CommandBinding> cache_commands();
std::span<const CommandBinding> usage_commands();
std::span<const CommandBinding> recovery_commands();
std::span<const CommandBinding> upgrade_commands();
std::span<const CommandBinding> tuning_commands();
std::span<const CommandBinding> status_commands();
std::span<const CommandBinding> mirror_commands();
std::span<const CommandBinding> api_key_commands();
std::span<const CommandBinding> local_server_commands();
std::span<const CommandBinding> preheat_commands();
std::span<const CommandBinding> remote_access_commands();
std::span<const CommandBinding> log_commands();
std::span<const CommandBinding> settings_commands();
std::span<const CommandBinding> chat_session_commands();
std::span<const CommandBinding> alias_commands();
std::span<const CommandBinding> distributed_node_commands();
std::span<const CommandBinding> chat_commands();
std::span<const CommandBinding> batch_commands();
std::span<const CommandBinding> inference_pref_commands();
std::span<const CommandBinding> onboarding_commands();
std::span<const CommandBinding> runtime_status_commands();
std::span<const CommandBinding> report_commands();

// The body bound to a command, or null when it is not built.
CommandBody find_body(const CommandSpec& spec);

}  // namespace norvix::commands
