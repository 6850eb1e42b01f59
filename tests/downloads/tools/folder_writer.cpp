// Test tool: a second process writing into a download folder, as a `vesm`
// beside the desktop does.
//   folder_writer record <dir> <prefix> <count>
//     records, writes and seals <count> files "<prefix>-<i>.gguf" of 10 bytes
//     one after the other (a download's read-modify-writes of the record);
//   folder_writer download <endpoints json> <models root> <repo> <file or "">
//     plans and runs one download from the Hub, as `vesm model download` does.
// Exit 0 when every step succeeded.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "downloads/control.h"
#include "downloads/manifest.h"
#include "planning/download_planning.h"

namespace {

int record(const std::filesystem::path& dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "-" + std::to_string(i) + ".gguf";
    if (!norvix::write_download_manifest(dir, {{name, 10}})) return 1;
    std::ofstream(dir / name, std::ios::binary) << "0123456789";
    if (!norvix::seal_download_manifest(dir, {{name, 10}})) return 1;
  }
  return 0;
}

int download(const std::string& endpoints_json, const std::string& root, const std::string& repo,
             const std::string& file) {
  auto endpoints = norvix::parse_hub_endpoints(endpoints_json);
  if (!endpoints) {
    std::fprintf(stderr, "%s\n", endpoints.error().c_str());
    return 2;
  }
  norvix::DownloadManagerState state;
  norvix::DownloadRequest request{repo, {}, {}, {}, {}, {}, {}};
  if (!file.empty()) request.artifact_filename = file;
  auto ids = norvix::create_download_task(state, *endpoints, root, request);
  if (!ids) {
    std::fprintf(stderr, "%s\n", ids.error().to_string().c_str());
    return 1;
  }
  const std::string id = ids->front();
  if (!norvix::start_download(state, id)) return 1;
  const bool idle = state.wait_idle(std::chrono::seconds(120));
  const auto task = state.find_task(id);
  const bool done = idle && task && task->status == norvix::DownloadStatus::Completed;
  state.shutdown();
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "record" && argc == 5) return record(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "download" && argc == 6) return download(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: folder_writer record <dir> <prefix> <count>\n"
               "       folder_writer download <endpoints json> <models root> <repo> <file or \"\">\n");
  return 2;
}
