// A private tmux server with one 100×30 pane that runs a terminal-UI command
// the way a user would meet it:
//   sh -c 'stty -g; <command>; echo EXIT=$?; stty -g; exec sleep 600'
// in an environment without LANG. The pane's output bytes are also logged to
// a file (pipe-pane), attached before the server reads any of them.
//
// Each pane has its own server socket, so tests run in parallel; the server
// is killed when the pane object goes, also when a test fails. Waits poll the
// screen until it shows what is expected or a generous deadline passes.
// Single-threaded test use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace norvix::tui::test {

// The built program under its two names, quoted for the pane's shell.
std::string vesm_command();
std::string norvix_command();

class TmuxPane {
 public:
  explicit TmuxPane(const std::string& command);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Runs `tmux -L <socket> args...`; answers its standard output.
  std::string tmux(const std::vector<std::string>& args);
  std::string screen();              // capture-pane -p
  std::string screen_with_styles();  // capture-pane -p -e
  std::string screen_joined();       // capture-pane -p -J: wrapped lines joined
  // "<alternate_on> <cursor_flag>", e.g. "1 0" while the UI runs.
  std::string modes();
  void keys(const std::vector<std::string>& keys);  // send-keys, tmux key names
  void resize(int width, int height);

  // Polls the screen until `ready` holds for it; false (with `last` holding
  // the last screen) when the deadline passes.
  bool wait_for(const std::function<bool(const std::string&)>& ready, std::string* last = nullptr);
  bool wait_for_text(std::string_view text, std::string* last = nullptr);
  bool wait_for_modes(std::string_view modes);

  // The process of the command, the pane shell's child (0 when there is none yet).
  int child_pid();
  // Everything the pane has written so far.
  std::string output_log() const;
  bool wait_for_log(std::string_view text);

 private:
  norvix::test::TempDir dir_;
  std::string socket_;
};

// The state of a process: false when it is gone or a zombie.
bool process_alive(int pid);
// Polls until the process is gone (or a zombie); false at the deadline.
bool wait_until_gone(int pid);

// The lines of a screen that are `stty -g` outputs (colon-separated hex).
std::vector<std::string> stty_lines(const std::string& screen);

// Bold and foreground colour (SGR number, 39 default) in effect where `text`
// first starts in a line captured with styles; found false when absent.
struct CellStyle {
  bool found = false;
  bool bold = false;
  int fg = 39;
};
CellStyle style_at(std::string_view styled_screen, std::string_view text);

}  // namespace norvix::tui::test
