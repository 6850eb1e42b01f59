// Child processes: the one way the program starts and talks to other programs.
//
// A child is started from an argv vector (never a shell) with an explicit
// environment block, in a process group of its own, with a parent-death
// signal so it cannot outlive the program. Every write, read and wait takes a
// time-out. Its standard error, when piped, is drained by a thread that keeps
// the last 64 KiB. A ChildProcess that is destroyed before its process was
// reaped stops the whole group: SIGTERM, a short grace, SIGKILL, reap.
//
// A ChildProcess is owned by one caller; its methods are not meant to be used
// from two threads at once (stderr_tail may be, it has its own lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvix {

using Millis = std::chrono::milliseconds;

// Ignores SIGPIPE and SIGXFSZ for the whole process: a write to a dead child
// or peer then fails with EPIPE, and a write past the file-size limit (ulimit
// -f) with EFBIG, instead of ending the program. Idempotent; the entry routine
// calls it first, and spawn_child too.
void ignore_write_signals_process_wide();

// In a child between fork and exec: both signals back to their default, so a
// program started by this one behaves as it would when started from a shell.
// Async-signal-safe.
void restore_write_signals_in_child();

// The current process environment as NAME=VALUE entries, with `set` entries
// replacing or adding and `unset` names removed.
std::vector<std::string> build_child_environment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// The search list used when PATH is unset.
inline constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The first regular, executable file named `program` in the colon-separated
// directory list `dirs` (an empty entry is the current directory).
std::optional<std::string> find_in_dirs(std::string_view program, std::string_view dirs);

// Marks every descriptor from `first` up close-on-exec, so a program started
// next inherits only its standard streams. Async-signal-safe: for use between
// fork and exec.
void mark_fds_cloexec_from(int first);

enum class StdioMode { Null, Pipe };

struct SpawnOptions {
  std::string program;                    // a path, or a bare name looked up on PATH
  std::vector<std::string> args;          // without argv[0]
  std::vector<std::string> environment;   // NAME=VALUE; see build_child_environment
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;  // Pipe: drained into the 64 KiB tail
  Millis kill_grace{2000};                   // SIGTERM to SIGKILL when abandoned
  std::size_t max_line_bytes = 64u * 1024u * 1024u;  // longest line read_line accepts
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

enum class IoOutcome { Ok, TimedOut, Eof, Error };

struct ReadResult {
  IoOutcome outcome = IoOutcome::Ok;
  std::size_t bytes = 0;
  std::string error;  // operating-system text when outcome is Error
};

struct LineResult {
  IoOutcome outcome = IoOutcome::Ok;
  std::string line;   // without the trailing line feed
  std::string error;
};

struct WriteResult {
  IoOutcome outcome = IoOutcome::Ok;  // Eof never; a closed reader is Error (EPIPE)
  std::string error;
};

class ChildProcess {
 public:
  // Starts the child. The error is "<program>: <system error text>" style: the
  // bare system error text (for example "No such file or directory").
  static Result<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnOptions& options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to standard input within the time-out.
  WriteResult write_all(std::string_view bytes, Millis timeout);
  void close_stdin();
  bool has_stdin() const { return stdin_fd_ >= 0; }

  // Reads up to `max` bytes of standard output, waiting at most the time-out.
  // Eof when the output has ended.
  ReadResult read_some(char* buffer, std::size_t max, Millis timeout);
  // Reads one line through an 8 KiB buffer. Eof when the output ended before
  // any byte of a new line; a last line without a line feed is returned as a
  // line. A line that is not valid UTF-8 fails with
  // "stream did not contain valid UTF-8"; a line longer than the spawn's
  // max_line_bytes fails with "line exceeds <n> bytes" as soon as it is.
  LineResult read_line(Millis timeout);
  // As read_line, but the whole call ends at `deadline`.
  LineResult read_line_until(std::chrono::steady_clock::time_point deadline);

  // The standard output descriptor, for a reader that waits on it
  // asynchronously; only when no line read left bytes behind.
  std::optional<int> stdout_fd_if_drained() const {
    if (stdout_fd_ < 0 || stdout_eof_ || !line_buffer_.empty()) return std::nullopt;
    return stdout_fd_;
  }

  // Waits for the process to end, at most the time-out; nullopt when it is
  // still running.
  std::optional<ExitStatus> wait_for(Millis timeout);
  // SIGTERM to the group, the grace, SIGKILL, then reaps. Returns the status.
  // The group is signalled even when its leader was already reaped, so no
  // grandchild stays behind.
  ExitStatus terminate();
  // Sends SIGKILL to the group at once and reaps. A leader that does not die
  // within kKillReapWait (stuck in uninterruptible sleep) is handed to a
  // background reaper and the status has neither code nor signal.
  ExitStatus kill_now();
  bool reaped() const { return status_.has_value(); }

  // Waits (at most the time-out) for the stderr drain to reach end of file,
  // then returns the kept tail (at most 64 KiB, invalid UTF-8 replaced by
  // U+FFFD). Without a stderr pipe the text is empty.
  std::string stderr_text(Millis timeout);

  static constexpr std::size_t kStderrTailBytes = 64 * 1024;
  static constexpr Millis kKillReapWait{5000};

 private:
  ChildProcess() = default;
  void signal_group(int sig);
  bool group_alive();
  void wait_group_gone(std::chrono::steady_clock::time_point deadline);
  std::optional<ExitStatus> try_reap();
  void stop_drain();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  Millis kill_grace_{2000};
  std::size_t max_line_bytes_ = 0;
  std::optional<ExitStatus> status_;
  bool group_gone_ = false;  // seen empty after the leader was reaped
  bool reaped_here_ = false;  // this object reaped the leader (not the exit reaper)
  std::string line_buffer_;
  bool stdout_eof_ = false;
  struct Drain;
  std::shared_ptr<Drain> drain_;
};

// True when a process other than a zombie belongs to group `pgid`, judged
// from the process table under `proc_root`. An entry that ends or cannot be
// read while it is looked at is no member.
bool process_group_has_live_member(pid_t pgid, const std::filesystem::path& proc_root = "/proc");

// Before the process exits: every child it started and has not reaped yet
// (a worker still busy, one whose owner gave up on it) gets SIGTERM to its
// group, up to `grace` to end, then SIGKILL, and is reaped within
// `kill_wait`. Answers how many were still not reaped (a process in
// uninterruptible sleep). Any thread; meant for the end of main.
std::size_t reap_children_before_exit(Millis grace = Millis{2000}, Millis kill_wait = Millis{5000});

}  // namespace norvix
