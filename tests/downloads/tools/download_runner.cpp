// Test tool: runs one single-file transfer of <url> into <path> in its own
// process, so a test can kill it at any moment. Exit 0 when the file completed.
#include <cstdio>
#include <string>

#include "downloads/transfers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_runner <url> <path>\n");
    return 2;
  }
  norvix::DownloadManagerState state;
  norvix::DownloadTask task;
  task.id = "dl-runner";
  task.url = argv[1];
  task.local_path = argv[2];
  task.status = norvix::DownloadStatus::Downloading;
  state.add_task(task);
  norvix::run_single_file_download(state, task.id);
  auto done = state.find_task(task.id);
  return done && done->status == norvix::DownloadStatus::Completed ? 0 : 1;
}
