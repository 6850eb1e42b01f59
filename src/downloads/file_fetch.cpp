#include "downloads/file_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "downloads/download_log.h"
#include "downloads/partial_file.h"
#include "downloads/task.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::to_string;

constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);
// Body bytes are gathered into blocks of this size before they are written
// (or until the next stop check): fewer, larger writes than one per piece
// libcurl hands over.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

void log_warn(const std::string& m) { download_log(DownloadLogLevel::Warn, m); }
void log_error(const std::string& m) { download_log(DownloadLogLevel::Error, m); }
void log_info(const std::string& m) { download_log(DownloadLogLevel::Info, m); }

// Receives the body of one GET and writes it to the file in blocks; finish()
// writes what is still gathered once the transfer has ended.
class BodyWriter : public ResponseSink {
 public:
  enum class Stop { None, Paused, Gone, OpenFailed, WriteFailed, RangeMismatch };

  BodyWriter(const FetchRequest& req, FetchObserver& obs, std::uint64_t local,
             std::optional<ResumeValidator> sent_validator)
      : req_(req), obs_(obs), local_(local), sent_validator_(std::move(sent_validator)) {}
  ~BodyWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool on_response(const HttpHead& head) override {
    status_ = head.status;
    if (status_ < 200 || status_ >= 300) return false;
    std::uint64_t offset = 0;
    if (local_ > 0 && status_ == 206) {
      // The bytes must continue exactly where the file ends, and come from the
      // same version of the file as the bytes already on disk.
      auto now = validator_from_headers(head.header("etag"), head.header("last-modified"));
      bool changed = sent_validator_ && now && sent_validator_->kind == now->kind && *sent_validator_ != *now;
      if (head.content_range_start() != local_ || changed) return stop(Stop::RangeMismatch);
      offset = local_;
    } else if (local_ > 0) {
      // A 200 to a ranged request is the whole file (the range was ignored or
      // the version changed): start the file again from its first byte.
      log_warn("服务器未按断点返回（HTTP " + to_string(status_) + "），从头重新下载: " + req_.path.string());
      restarted_ = true;
      obs_.on_restart(0);
    }
    // The whole size of the file: a 206 names it after the "/" of its
    // Content-Range (its length counts only the bytes sent, which a server may
    // cut short); a 200 carries the whole file.
    if (status_ == 206) {
      expected_ = head.content_range_total().value_or(0);
    } else {
      expected_ = head.content_length().value_or(0);
    }
    if (TaskCheck c = obs_.check(); c != TaskCheck::Go) return stop(c == TaskCheck::Paused ? Stop::Paused : Stop::Gone);

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
    fd_ = ::open(req_.path.c_str(), flags, 0666);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return stop(Stop::OpenFailed);
    }
    if (offset == 0) save_validator(req_.path, validator_from_headers(head.header("etag"), head.header("last-modified")));
    pending_.reserve(2 * kWriteBlock);
    counter_ = offset;
    rate_ = TransferRate{};
    rate_.see(offset, Clock::now());
    obs_.on_body_start(expected_);
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    // Pause, removal and shut-down are looked at on the same clock as between
    // pieces, not once per piece.
    if (!keep_going()) return false;
    if (pending_.empty() && size >= kWriteBlock) {
      if (!write_all(data, size)) return false;
    } else {
      pending_.append(data, size);
      if (pending_.size() >= kWriteBlock && !flush()) return false;
    }
    counter_ += size;
    if (rate_.see(counter_, Clock::now())) obs_.on_progress(counter_, rate_.speed(), expected_);
    return true;
  }

  bool keep_going() override {
    auto now = Clock::now();
    if (now - last_check_ < kStopCheckInterval) return true;
    last_check_ = now;
    // Gathered bytes do not wait long for a block to fill: a slow or stalled
    // transfer still shows its progress on disk.
    if (!pending_.empty() && !flush()) return false;
    // Progress and speed go on while no byte arrives: a burst, then silence.
    if (fd_ >= 0 && rate_.see(counter_, now)) obs_.on_progress(counter_, rate_.speed(), expected_);
    TaskCheck c = obs_.check();
    if (c == TaskCheck::Go) return true;
    stop_ = c == TaskCheck::Paused ? Stop::Paused : Stop::Gone;
    return false;
  }

  // Writes the bytes still gathered; every received byte is on disk before the
  // caller looks at the file. A failed write ends a transfer that had no other
  // reason to stop as a write failure.
  void finish() {
    if (fd_ < 0 || pending_.empty()) return;
    const Stop before = stop_;
    if (!flush() && before != Stop::None) stop_ = before;
  }

  long status() const { return status_; }
  Stop stopped() const { return stop_; }
  const std::string& error() const { return error_; }
  std::uint64_t counter() const { return counter_; }
  std::uint64_t expected() const { return expected_; }
  bool wrote_body() const { return fd_ >= 0; }

 private:
  bool stop(Stop why) {
    stop_ = why;
    return false;
  }

  bool write_all(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return stop(Stop::WriteFailed);
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool flush() {
    bool ok = write_all(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

  const FetchRequest& req_;
  FetchObserver& obs_;
  std::uint64_t local_;
  std::optional<ResumeValidator> sent_validator_;
  long status_ = 0;
  Stop stop_ = Stop::None;
  std::string error_;
  int fd_ = -1;
  std::string pending_;  // received, not yet written
  bool restarted_ = false;
  std::uint64_t counter_ = 0, expected_ = 0;
  TransferRate rate_;
  Clock::time_point last_check_{};
};

FetchFileEnd failed(std::string text) { return {FetchResult::Failed, 0, 0, std::move(text)}; }

FetchFileEnd stopped(TaskCheck c, std::uint64_t local) {
  return {c == TaskCheck::Paused ? FetchResult::Paused : FetchResult::Gone, local, 0, {}};
}

}  // namespace

bool TransferRate::see(std::uint64_t total, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    window_start_ = seen_start_ = reported_ = now;
    window_bytes_ = total;
    return false;
  }
  if (now - reported_ < kWindow || now - window_start_ < kWindow) {
    // Until a window with bytes has ended, the speed is the bytes so far over
    // the time so far, so bytes that move never show beside a speed of 0.
    if (seen_bytes_ == 0 && total > window_bytes_ && now > window_start_) {
      speed_ = static_cast<double>(total - window_bytes_) / std::chrono::duration<double>(now - window_start_).count();
    }
    return false;
  }
  if (total > window_bytes_) {
    seen_start_ = window_start_;
    seen_bytes_ = total - window_bytes_;
    window_start_ = now;
    window_bytes_ = total;
  } else if (total < window_bytes_) {
    window_bytes_ = total;  // the count started over (a restart from zero)
  }
  const double secs = std::chrono::duration<double>(now - seen_start_).count();
  speed_ = seen_bytes_ > 0 && secs > 0 ? static_cast<double>(seen_bytes_) / secs : 0;
  reported_ = now;
  return true;
}

namespace {

// One run of fetch_file: the loop over attempts and the decisions between them.
class FileFetch {
 public:
  FileFetch(DownloadHttpClient& client, const FetchRequest& req, FetchObserver& obs, const FetchTexts& texts)
      : client_(client), req_(req), obs_(obs), texts_(texts), retry_(req.retry_allowed) {}

  FetchFileEnd run() {
    for (;;) {
      std::uint64_t local = file_size_or_zero(req_.path);
      obs_.on_local(local);
      if (local > 0) {
        std::uint64_t remote = req_.known_size > 0 ? req_.known_size : probe_remote_size(client_, req_.url).size;
        if (remote > 0 && remote < local) {
          restart_longer_than_server(local, remote);
          continue;
        }
        if (remote > 0 && remote == local) return {FetchResult::AlreadyDone, local, remote, {}};
      }
      if (auto end = attempt(local)) return *end;
    }
  }

 private:
  // One GET. An end, or nullopt to go round again (after a restart from zero).
  std::optional<FetchFileEnd> attempt(std::uint64_t local) {
    DownloadHttpClient::Headers headers;
    std::optional<ResumeValidator> validator;
    if (local > 0) {
      headers.emplace_back("Range", "bytes=" + to_string(local) + "-");
      validator = load_validator(req_.path);
      if (validator) headers.emplace_back("If-Range", validator->value);
      log_info("Resuming download from byte " + to_string(local));
    }
    if (TaskCheck c = obs_.check(); c != TaskCheck::Go) return stopped(c, local);

    BodyWriter sink(req_, obs_, local, validator);
    FetchOutcome out = client_.get(req_.url, headers, sink);
    sink.finish();
    using Stop = BodyWriter::Stop;
    switch (sink.stopped()) {
      case Stop::Paused:
        log_info("Download paused: " + req_.task_id);
        return stopped(TaskCheck::Paused, file_size_or_zero(req_.path));
      case Stop::Gone:
        return stopped(TaskCheck::Gone, file_size_or_zero(req_.path));
      case Stop::OpenFailed:
        log_error("Failed to open file: " + req_.path.string() + ": " + sink.error());
        return failed("打开文件失败: " + req_.path.string() + ": " + sink.error());
      case Stop::WriteFailed:
        log_error("Failed to write chunk: " + req_.path.string() + ": " + sink.error());
        return failed("写入失败: " + req_.path.string() + ": " + sink.error());
      case Stop::RangeMismatch:
        return recover(sink.status(), local, true);
      case Stop::None:
        break;
    }
    if (out.end == FetchEnd::RedirectRefused) {
      log_warn("download refused: " + out.error);
      return failed(std::string(texts_.not_allowed));
    }
    if (out.end == FetchEnd::NoAnswer) {
      log_error("Download request failed: " + out.error);
      return failed("请求失败: " + out.error);
    }
    if (sink.wrote_body()) return body_ended(sink, out);
    long status = sink.status();
    if (status == 416 || (status == 404 && local > 0)) return recover(status, local, false);
    log_error("Download failed with status: " + status_text(status));
    return failed(http_error_text(status, req_.url));
  }

  std::optional<FetchFileEnd> body_ended(const BodyWriter& sink, const FetchOutcome& out) {
    obs_.on_body_end(sink.counter());
    if (out.end == FetchEnd::StreamError) {
      log_error("Download stream error: " + out.error);
      return failed("传输中断: " + out.error);
    }
    std::uint64_t local = file_size_or_zero(req_.path);
    std::uint64_t want = req_.known_size > 0 ? req_.known_size : sink.expected();
    if (want > 0 && local > want) {
      // More bytes than the file has: the copy on disk cannot be right.
      std::string sizes = "（本地 " + to_string(local) + " / 预期 " + to_string(want) + " 字节）";
      log_warn("下载结果比预期长" + sizes + "，删除后重下");
      if (!use_retry()) {
        remove_partial(req_.path);
        return failed("下载结果比预期长" + sizes + "，已删除，请点击「继续下载」重新下载");
      }
      restart_from_zero(want);
      return std::nullopt;
    }
    if (want > 0 && local == want) save_validator(req_.path, std::nullopt);
    return FetchFileEnd{FetchResult::BodyDone, local, sink.expected(), {}};
  }

  // After 416, a 404 to a resume, or bytes that do not continue the partial file.
  std::optional<FetchFileEnd> recover(long status, std::uint64_t local, bool mismatch) {
    if (status == 404) {
      log_warn("HTTP 404 on resume (mirror/CDN quirk) task=" + req_.task_id + " resume_from=" + to_string(local));
    } else if (status == 416) {
      log_error("HTTP 416 Range Not Satisfiable task=" + req_.task_id);
    }
    std::uint64_t remote = probe_remote_size(client_, req_.url).size;
    std::uint64_t now_local = file_size_or_zero(req_.path);
    if (!mismatch && remote > 0 && remote == now_local) {
      return FetchFileEnd{FetchResult::AlreadyDone, now_local, remote, {}};
    }
    if (!mismatch && remote > 0 && remote < now_local) {
      restart_longer_than_server(now_local, remote);
      return std::nullopt;
    }
    if (!use_retry()) return failed(std::string(status == 404 ? texts_.exhausted_404 : texts_.exhausted_416));
    log_warn(texts_.bundle ? "bundle 分文件续传遇 " + to_string(status) + "（本地 " + to_string(now_local) + " / 服务端 " +
                                 to_string(remote) + "），清空后重试一次"
                           : "断点恢复：遇 HTTP " + to_string(status) + "，删除本地后无 Range 重试一次（本地 " +
                                 to_string(now_local) + " 字节，服务端 " + to_string(remote) + " 字节）");
    restart_from_zero(remote);
    return std::nullopt;
  }

  bool use_retry() {
    bool had = retry_;
    retry_ = false;
    return had;
  }
  void restart_from_zero(std::uint64_t remote) {
    remove_partial(req_.path);
    obs_.on_restart(remote);
  }
  // A partial file longer than the server's copy cannot be that file.
  void restart_longer_than_server(std::uint64_t local, std::uint64_t remote) {
    log_warn(texts_.bundle ? "bundle 分文件断点超过服务端长度，清空重下: " + to_string(local) + " " + to_string(remote)
                           : "断点 " + to_string(local) + " 字节超过服务端长度 " + to_string(remote) +
                                 " 字节，将清空本地后重新下载");
    restart_from_zero(remote);
  }

  DownloadHttpClient& client_;
  const FetchRequest& req_;
  FetchObserver& obs_;
  const FetchTexts& texts_;
  bool retry_;
};

}  // namespace

std::string http_error_text(long status, std::string_view url) {
  std::string_view u = trim(url);
  std::string shown;
  if (u.size() > 180) {
    std::size_t cut = 180;
    while (cut > 0 && (static_cast<unsigned char>(u[cut]) & 0xC0) == 0x80) --cut;
    shown = std::string(u.substr(0, cut)) + "…";
  } else {
    shown = std::string(u);
  }
  return "HTTP错误: " + status_text(status) + " — " + shown;
}

FetchFileEnd fetch_file(DownloadHttpClient& client, const FetchRequest& req, FetchObserver& obs,
                        const FetchTexts& texts) {
  PartialFileLock lock;
  auto locked = lock.try_lock(req.path);
  if (!locked) {
    log_error("Failed to create lock file: " + locked.error());
    return failed("无法创建下载锁文件: " + locked.error());
  }
  if (!*locked) {
    log_warn("partial file is locked by another download: " + req.path.string());
    return failed("另一个下载正在写入此文件（可能在另一个 Norvix 进程中），请稍后再点「继续下载」");
  }
  return FileFetch(client, req, obs, texts).run();
}

}  // namespace norvix
