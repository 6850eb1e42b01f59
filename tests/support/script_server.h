// A fixture script run in the background by python3: it prints one JSON line
// saying how to reach it, then serves until SIGTERM. The object ends and
// reaps it. Single test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvix::test {

class ScriptServer {
 public:
  // `script` is relative to the source tree ("tests/support/x.py"). Throws
  // when the script does not start or its first line has no `required` member.
  ScriptServer(const std::string& script, const std::vector<std::string>& args, const std::string& required);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The first line, parsed.
  const nlohmann::json& info() const { return info_; }

 private:
  pid_t pid_ = -1;
  nlohmann::json info_;
};

}  // namespace norvix::test
