// The real terminal behind the UI: an ncurses screen opened on standard input
// and output, its drawing surface, and the wait for keys, size changes and
// ending signals.
//
// TerminalSession is the one guard of the terminal: its destructor restores
// everything set-up changed (modes, alternate screen, cursor, signal
// handling), on every way out. ncurses is not thread-safe: one session per
// process, used only from the thread that opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tui/surface.h"
#include "tui/tui_app.h"

namespace norvix::tui {

// One key as ncurses' get_wch answers it: `is_key_code` when it returned a
// function-key code, otherwise `value` is a character. Control bytes become
// keys (Enter, Tab, Backspace, Escape) or a letter with Control; no control
// character is ever a Char.
TuiKey decode_key(bool is_key_code, std::uint32_t value);

struct TerminalEvent {
  enum class Kind : std::uint8_t { Key, Resize, Signal };
  Kind kind = Kind::Key;
  TuiKey key;
  int signal = 0;  // with Kind::Signal: SIGTERM, SIGINT, SIGHUP or SIGQUIT
};

class TerminalSession {
 public:
  // Checks that the terminal can work (standard input and output terminals,
  // a known TERM, a UTF-8 character type) before it changes anything, then
  // enters raw mode and the alternate screen and hides the cursor.
  static Result<std::unique_ptr<TerminalSession>, std::string> open();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  Surface& surface();
  // Sends the drawn frame to the terminal.
  Result<void, std::string> present();
  // Waits at most `timeout` for input or a signal and appends what came. End
  // of input, hang-up and read errors are errors.
  Result<void, std::string> wait(std::chrono::milliseconds timeout, std::vector<TerminalEvent>& events);

 private:
  struct Impl;
  explicit TerminalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvix::tui
