// Captures the log lines of one test (info and above unless a filter says
// otherwise; no console) and reads them back as parsed JSON objects.
// Single-threaded test use; the guard is released before the file is read, so
// every queued line is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log_setup.h"
#include "support/temp_dir.h"

namespace norvix::test {

class AppLogCapture {
 public:
  // `filter` in the log filter's syntax ("info", "debug", ...).
  explicit AppLogCapture(std::string filter = "info") : filter_(std::move(filter)) { start(); }

  // Ends the capture and answers its lines; a new capture starts right after.
  std::vector<nlohmann::json> take() {
    guard_ = log::LogGuard();
    std::vector<nlohmann::json> lines;
    const std::string text = read_file(path());
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t end = text.find('\n', begin);
      lines.push_back(nlohmann::json::parse(text.substr(begin, end - begin)));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    ++generation_;
    start();
    return lines;
  }

  // The lines of one target, in order.
  static std::vector<nlohmann::json> of_target(const std::vector<nlohmann::json>& lines, std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines) {
      if (line["target"] == target) out.push_back(line);
    }
    return out;
  }
  // The messages of the lines at WARN or ERROR.
  static std::vector<std::string> problems(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line["level"] == "WARN" || line["level"] == "ERROR") {
        out.push_back(line["level"].get<std::string>() + " " + line["fields"]["message"].get<std::string>());
      }
    }
    return out;
  }

 private:
  std::filesystem::path path() const { return dir_ / ("log" + std::to_string(generation_)); }
  void start() {
    log::LogOutput out;
    out.filter = *log::LogFilter::parse(filter_);
    out.console = nullptr;
    out.file = path();
    guard_ = std::move(*log::install_logging(std::move(out)));
  }

  std::string filter_;
  TempDir dir_;
  int generation_ = 0;
  log::LogGuard guard_;
};

}  // namespace norvix::test
