// Runs the desktop set-up twice in one fresh process, on the data directories
// named by argv[1] and argv[2], and prints one JSON line with what only a
// fresh process shows: the window events each run emitted, and the data
// directories of the stores the process-wide cells hold after both runs.
// Then stops both. Exit status 1 when a set-up fails.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gui_setup.h"
#include "inference/upgrade_registry.h"
#include "storage/app_store.h"

namespace {

std::mutex events_mu;
nlohmann::json events = nlohmann::json::array();

norvix::Result<std::unique_ptr<norvix::GuiServices>, std::string> run(const char* dir) {
  norvix::GuiSetupOptions options{std::filesystem::path(dir), [](std::string_view name, const nlohmann::json& payload) {
                                    std::lock_guard lock(events_mu);
                                    events.push_back({{"name", name}, {"payload", payload}});
                                  }};
  return norvix::setup_app(std::move(options));
}

std::string dir_of(const std::shared_ptr<norvix::AppStore>& store) {
  return store ? store->data_dir().string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gui_setup_twice <first data dir> <second data dir>\n";
    return 2;
  }
  nlohmann::json report;
  auto first = run(argv[1]);
  if (!first) {
    std::cerr << first.error() << "\n";
    return 1;
  }
  {
    std::lock_guard lock(events_mu);
    report["first_events"] = events;
    events = nlohmann::json::array();
  }
  auto second = run(argv[2]);
  if (!second) {
    std::cerr << second.error() << "\n";
    return 1;
  }
  report["upgrade_store"] = dir_of(norvix::upgrade_store_handle());
  report["general_store"] = dir_of(norvix::global_app_store());
  (*second)->stop();
  (*first)->stop();
  {
    std::lock_guard lock(events_mu);
    report["second_events"] = events;
  }
  std::cout << report.dump() << std::endl;
  return 0;
}
