// A PATH holding only fake tools that append their argv, one line per call,
// to a file and exit with the given status: the file-manager tools of the
// reveals (gdbus, xdg-open) without a desktop.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvix::test {

class FakeTools {
 public:
  FakeTools() { env_.set("PATH", dir_.path().string()); }
  void add(const std::string& name, int exit_code) {
    const std::filesystem::path tool = dir_ / name;
    write_file(tool, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" >> '" + record_.string() + "'\nprintf '\\n' >> '" +
                         record_.string() + "'\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  // One entry per call: the arguments, each followed by "|".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(record_)) return out;
    std::string all = read_file(record_);
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = all.substr(start, end - start);
      out.push_back(line.substr(line.find('|') + 1));  // without the tool's own path
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path record_ = dir_ / "calls.txt";
  ScopedEnv env_;
};

}  // namespace norvix::test
