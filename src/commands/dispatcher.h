// The command dispatcher: matches a call's name against the command table,
// takes its arguments, runs it on the sync lane or the async pool and answers
// exactly once (also when a body throws). Logs name and outcome at DEBUG,
// never arguments.
#pragma once

#include <memory>

#include "commands/bridge.h"

namespace norvix::commands {

class Dispatcher {
 public:
  // sync_lane: one thread that runs the sync commands in arrival order.
  // pool: the async commands, any number at once.
  Dispatcher(std::shared_ptr<AppStates> states, AppHandle app, Post sync_lane, Post pool);

  // False when the name is not a command: the call is not answered then (the
  // shell answers "Command {} not found").
  bool dispatch(CommandCall call);

 private:
  std::shared_ptr<AppStates> states_;
  AppHandle app_;
  Post sync_lane_;
  Post pool_;
};

}  // namespace norvix::commands
