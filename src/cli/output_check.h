// Whether what a command wrote reached its reader: the last step of every
// command, and the step after which a new secret counts as handed over.
// Header-only; the command-line thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace norvix::cli {

// Passes everything on to `inner` (standard output's own buffer, which keeps
// its buffering) and remembers why the first write that failed failed. A
// long answer fails in the middle of a write, long before the final flush,
// and errno no longer tells why by then: the stream is bad from that write
// on and writes nothing more. Installed on std::cout for the whole command
// line, so every writer (help texts, tables, JSON) goes through it.
class FailureKeepingBuffer : public std::streambuf {
 public:
  explicit FailureKeepingBuffer(std::streambuf* inner) : inner_(inner) {}
  // The errno of the first failed write; 0 while none failed.
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    if (traits_type::eq_int_type(inner_->sputc(traits_type::to_char_type(c)), traits_type::eof())) {
      note();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize written = inner_->sputn(s, n);
    if (written < n) note();
    return written;
  }
  int sync() override {
    errno = 0;
    const int r = inner_->pubsync();
    if (r != 0) note();
    return r;
  }

 private:
  void note() {
    if (failure_ == 0) failure_ = errno;
  }
  std::streambuf* inner_;
  int failure_ = 0;
};

// Flushes `out`: nullopt when everything written to it went out, otherwise
// why not (a full disk, a reader that closed its end of the pipe, ...).
inline std::optional<std::string> unwritten_output(std::ostream& out) {
  errno = 0;
  out.flush();
  int cause = errno;
  if (const auto* kept = dynamic_cast<const FailureKeepingBuffer*>(out.rdbuf()); kept && kept->failure() != 0) {
    cause = kept->failure();
  }
  if (out) return std::nullopt;
  return std::string("标准输出写入失败") + (cause != 0 ? ": " + std::string(std::strerror(cause)) : std::string());
}

}  // namespace norvix::cli
