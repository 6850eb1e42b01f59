/*
 * Turns a named call into a job on one of two lanes and sees to it that a known command gets a
 * single answer. dispatch looks the name up, wraps the call in a shared PendingCall and posts a
 * job that holds it; run_call then takes the arguments, runs the body and sends its Reply, or
 * leaves that to a responder sharing the same PendingCall. The first send wins, and the destructor
 * answers if there was none.
 */
#include "commands/dispatcher.h"

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include "base/log.h"
#include "commands/command_body.h"

namespace norvix::commands {

namespace {

constexpr std::string_view kLogTarget = "tarvel::commands";

// One call between its dispatch and its answer. The answer is sent once; a
// call whose job is destroyed without running (a stopped lane or pool) is
// still answered, with an error.
class PendingCall {
 public:
  PendingCall(const CommandSpec& spec, CommandCall call) : spec_(spec), call_(std::move(call)) {}
  // Runs when the last holder, the job or a responder, lets go; this is how a responder dropped
  // unused still leads to an answer.
  ~PendingCall() {
    if (!answered_.load()) send(fail_text(spec_, "command " + std::string(spec_.name) + " was dropped before it answered"), "dropped");
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  const CommandSpec& spec() const { return spec_; }
  const CommandCall& call() const { return call_; }

  void send(Reply reply, std::string_view outcome) {
    // Test and set are one atomic step, so if a responder and the job race from two threads, only
    // one gets past this line.
    if (answered_.exchange(true)) return;
    NVX_LOG_DEBUG(kLogTarget, "command answered", {{"command", spec_.name}, {"outcome", outcome}});
    if (!call_.answer) return;
    // send also runs from the destructor, where an escaping exception would end the process. The
    // flag is already set, so a failed answer is not tried again.
    try {
      call_.answer(reply.ok, std::move(reply.value));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "command answer failed", {{"command", spec_.name}, {"error", e.what()}});
    } catch (...) {
      log::warn(kLogTarget, "command answer failed", {{"command", spec_.name}});
    }
  }

 private:
  const CommandSpec& spec_;
  CommandCall call_;
  std::atomic<bool> answered_{false};
};

// The exception's text goes into the reply only; the log line carries just the command name.
Reply thrown_reply(const CommandSpec& spec, std::string_view what) {
  log::warn(kLogTarget, "command body threw", {{"command", spec.name}});
  return fail_text(spec, "command " + std::string(spec.name) + " failed unexpectedly: " + std::string(what));
}

std::string_view outcome_of(const Reply& reply) { return reply.ok ? "ok" : "error"; }

void run_call(const std::shared_ptr<PendingCall>& shared, const AppStates& states, const AppHandle& app) {
  PendingCall& pending = *shared;
  const CommandSpec& spec = pending.spec();
  const CommandBody body = find_body(spec);
  try {
    auto taken = take_arguments(spec, pending.call(), states, body == nullptr);
    if (!taken.ok()) return pending.send({false, std::move(taken).error()}, "arguments refused");
    if (body == nullptr) return pending.send(fail_text(spec, not_available_text(spec)), "not available");
    // The lambda refers to the job's own pointer, so a body must take its responder before it
    // returns. The responder copies that pointer and so keeps the call alive after the job is
    // gone.
    auto defer = [&shared]() -> Responder {
      return [held = shared](Reply reply) {
        const std::string_view outcome = outcome_of(reply);
        held->send(std::move(reply), outcome);
      };
    };
    Reply reply = body(CommandContext{spec, *taken, states, app, defer});
    // Nothing is sent here: the responder answers, or the destructor does once the last responder
    // is gone.
    if (reply.deferred) return;
    const std::string_view outcome = outcome_of(reply);
    pending.send(std::move(reply), outcome);
  } catch (const std::exception& e) {
    // If a responder answered before the body threw, this send is ignored.
    pending.send(thrown_reply(spec, e.what()), "threw");
  } catch (...) {
    pending.send(thrown_reply(spec, "unknown exception"), "threw");
  }
}

}  // namespace

Reply fail(const CommandSpec& spec, const AppError& error) {
  if (spec.error == ErrorForm::AppError) return {false, error.to_json()};
  return {false, error.to_string()};
}

Reply fail_text(const CommandSpec& spec, std::string message) {
  if (spec.error == ErrorForm::AppError) return {false, AppError::internal(std::move(message)).to_json()};
  return {false, std::move(message)};
}

std::string not_available_text(const CommandSpec& spec) {
  const std::string name(spec.name);
  const std::string what = "its command body";
  return name + " is not available in this build (needs " + what + ") / 此版本尚不支持 " + name + "（需要 " + what + "）";
}

// The table is built on the first call, and C++ makes that initialization thread-safe; later calls
// only index it. A binding whose name is not a command is skipped, and a command without a binding
// stays null.
CommandBody find_body(const CommandSpec& spec) {
  static const std::array<CommandBody, kCommands.size()> bodies = [] {
    std::array<CommandBody, kCommands.size()> table{};
    for (auto family : {greeting_commands, model_commands, download_commands, hub_commands, cache_commands,
                        usage_commands, recovery_commands, upgrade_commands, tuning_commands, status_commands,
                        mirror_commands, api_key_commands, local_server_commands, preheat_commands,
                        remote_access_commands, log_commands, settings_commands, chat_session_commands,
                        alias_commands, distributed_node_commands,
                        chat_commands, batch_commands,
                        inference_pref_commands, onboarding_commands, runtime_status_commands,
                        report_commands}) {
      for (const CommandBinding& binding : family()) {
        if (const CommandSpec* bound = find_command(binding.name)) table[command_index(*bound)] = binding.body;
      }
    }
    return table;
  }();
  return bodies[command_index(spec)];
}

Dispatcher::Dispatcher(std::shared_ptr<AppStates> states, AppHandle app, Post sync_lane, Post pool)
    : states_(std::move(states)), app_(std::move(app)), sync_lane_(std::move(sync_lane)), pool_(std::move(pool)) {}

bool Dispatcher::dispatch(CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) {
    NVX_LOG_DEBUG(kLogTarget, "command not found", {{"command", call.name}});
    return false;
  }
  NVX_LOG_DEBUG(kLogTarget, "command called", {{"command", spec->name}, {"sync", spec->sync}});
  auto pending = std::make_shared<PendingCall>(*spec, std::move(call));
  auto job = [pending, states = states_, app = app_]() mutable {
    static const AppStates kNoStates;
    run_call(pending, states ? *states : kNoStates, app);
    // Released as soon as the body returns, not when the lane destroys the job, so a deferred call
    // with no responder left is answered now.
    pending.reset();
  };
  const Post& lane = spec->sync ? sync_lane_ : pool_;
  pending.reset();  // the job holds the call now
  try {
    lane(std::move(job));
  } catch (const std::exception& e) {
    // The job, and with it the call, is gone: it was answered as dropped.
    log::warn(kLogTarget, "command could not be posted", {{"command", spec->name}, {"error", e.what()}});
  }
  // Also true when posting failed: the lost job has already answered, so the caller must not
  // answer again.
  return true;
}

}  // namespace norvix::commands
