// One resumable file fetch, shared by the single-file and the bundle transfer:
// resume decision against the server's size, ranged GET with If-Range, the
// 404/416 recovery with one retry from zero, writing the body as it arrives,
// progress windows of at least 500 ms (also while no byte arrives), and the stop checks for pause, cancel
// and shut-down (also while a connection stalls).
//
// Runs on a transfer thread; blocks until the fetch ends. Task fields are
// written only through the observer, which takes the table lock per update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/http_client.h"

namespace norvix {

enum class TaskCheck { Go, Paused, Gone };

// A transfer's speed as the page shows it: the bytes of the latest window (of
// at least 500 ms) that saw any, over the time from that window's start until
// now. Bytes that come in bursts (a slow server, a proxy's buffer) keep a
// speed between two bursts that falls as the silence lasts, never a 0 beside
// moving progress. Before the first such window has ended, the speed is the
// bytes so far over the time so far. One owner thread.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::milliseconds(500);

  // The count of bytes so far, seen at `now`; true when a new speed is due
  // (at most once per window).
  bool see(std::uint64_t total, Clock::time_point now);
  double speed() const { return speed_; }

 private:
  bool started_ = false;
  Clock::time_point window_start_{}, seen_start_{}, reported_{};
  std::uint64_t window_bytes_ = 0, seen_bytes_ = 0;
  double speed_ = 0;
};

class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  virtual TaskCheck check() = 0;
  virtual void on_local(std::uint64_t local) = 0;         // bytes on disk before a request
  virtual void on_restart(std::uint64_t remote) = 0;      // file deleted; server size or 0
  virtual void on_body_start(std::uint64_t expected) = 0;  // whole size of the file, 0 when unknown
  virtual void on_progress(std::uint64_t counter, double speed, std::uint64_t expected) = 0;
  virtual void on_body_end(std::uint64_t counter) = 0;
};

// Texts and log wording that differ between the single-file and bundle runs.
struct FetchTexts {
  bool bundle = false;
  std::string_view not_allowed;
  std::string_view exhausted_416;
  std::string_view exhausted_404;
};

enum class FetchResult { BodyDone, AlreadyDone, Paused, Gone, Failed };

struct FetchFileEnd {
  FetchResult result = FetchResult::Failed;
  std::uint64_t local = 0;     // bytes on disk at the end
  std::uint64_t expected = 0;  // BodyDone: whole size from the response (0 unknown); AlreadyDone: server size
  std::string error;           // Failed: the task's error text
};

struct FetchRequest {
  std::string task_id;
  std::string url;
  std::filesystem::path path;
  std::uint64_t known_size = 0;  // expected size when known beforehand (bundle files)
  bool retry_allowed = true;     // one retry from zero after 404/416 or a mismatched range
};

FetchFileEnd fetch_file(DownloadHttpClient& client, const FetchRequest& request, FetchObserver& observer,
                        const FetchTexts& texts);

// "HTTP错误: 403 Forbidden — <url>", the URL trimmed and cut to 180 bytes at a
// character boundary (then "…").
std::string http_error_text(long status, std::string_view url);

}  // namespace norvix
