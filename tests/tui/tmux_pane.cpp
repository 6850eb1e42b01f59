/*
 * Drives a tmux server through short client calls that find it again by the name in socket_, so
 * the object holds no connection of its own. The constructor starts server, pane and log in one
 * call and checks the result. Later calls go through tmux(), which hands back standard output
 * alone, so a failed call looks like empty text. The waits share poll_until and take a fresh
 * capture, log or process state on each round. The functions at the end work on captured text or
 * /proc and need no pane.
 */
#include "tui/tmux_pane.h"
#include "test_locations.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/run_program.h"

namespace norvix::tui::test {
namespace {

// The deadline applies to one wait, not to a whole test.
constexpr auto kDeadline = std::chrono::seconds(40);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

// Closes the quotes around each single quote, so it's becomes 'it'\''s'. The result can be quoted
// again, which the constructor relies on: a command with a quoted path goes inside another quoted
// string.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tests the condition before the clock, so it runs at least once, and once more after the last
// sleep.
bool poll_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

}  // namespace

std::string vesm_command() {
  return shell_quote((std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm").string());
}
std::string norvix_command() { return shell_quote(NORVIX_TEST_BINARY); }

TmuxPane::TmuxPane(const std::string& command) {
  static std::atomic<int> counter{0};
  // The process id keeps test processes apart, the counter keeps panes within one process apart.
  socket_ = "norvix-tui-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The command is spliced in as shell text, so prefixes such as TERM=vt100 and redirections work.
  // $? must be read right after it. The sleep keeps the pane open, so the exit line and second
  // stty output can still be captured.
  const std::string pane = "sh -c " + shell_quote("stty -g; " + command + "; echo EXIT=$?; stty -g; exec sleep 600");
  // Quoted below because pipe-pane gives its argument to a shell. The lone ";" separates two tmux
  // commands within one client call.
  const std::string log = (dir_.path() / "pane.log").string();
  // The server takes this environment: no LANG or other locale variables.
  const auto run = norvix::test::run_program(
      "/usr/bin/env", {"env", "-u", "LANG", "-u", "LANGUAGE", "-u", "LC_ALL", "-u", "LC_CTYPE", "tmux", "-L", socket_,
                       "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", pane, ";", "pipe-pane", "-o",
                       "cat > " + shell_quote(log)});
  if (run.exit_code != 0) throw std::runtime_error("tmux new-session failed: " + run.err);
}

// Runs before dir_ is destroyed, as members go after the destructor body. If a test has already
// ended the server, the failed call is ignored.
TmuxPane::~TmuxPane() { tmux({"kill-server"}); }

std::string TmuxPane::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return norvix::test::run_program("/usr/bin/tmux", argv).out;
}

std::string TmuxPane::screen() { return tmux({"capture-pane", "-p"}); }
std::string TmuxPane::screen_with_styles() { return tmux({"capture-pane", "-p", "-e"}); }
std::string TmuxPane::screen_joined() { return tmux({"capture-pane", "-p", "-J"}); }
std::string TmuxPane::modes() { return trim_end(tmux({"display", "-p", "#{alternate_on} #{cursor_flag}"})); }

// Arguments pass through unchanged, so a leading "-l" acts as the send-keys flag for literal text.
void TmuxPane::keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxPane::resize(int width, int height) {
  tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

bool TmuxPane::wait_for(const std::function<bool(const std::string&)>& ready, std::string* last) {
  std::string shown;
  // Storing the capture inside the condition makes `last` the very text that `ready` judged, not a
  // later screen.
  const bool ok = poll_until([&] { return ready(shown = screen()); });
  if (last != nullptr) *last = shown;
  return ok;
}

bool TmuxPane::wait_for_text(std::string_view text, std::string* last) {
  return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, last);
}

bool TmuxPane::wait_for_modes(std::string_view expected) {
  return poll_until([&] { return modes() == expected; });
}

// Asks once without waiting, so call it after the screen shows the command running. pgrep fails
// when nothing matches, which gives 0; with several children atoi takes the first line.
int TmuxPane::child_pid() {
  const std::string pane_pid = trim_end(tmux({"display", "-p", "#{pane_pid}"}));
  const auto run = norvix::test::run_program("/usr/bin/pgrep", {"pgrep", "-P", pane_pid});
  return run.exit_code == 0 ? std::atoi(run.out.c_str()) : 0;
}

// Reads the file afresh on each call, since it grows while the pane runs. It holds raw bytes with
// escape sequences, unlike screen(). A file that does not exist yet gives an empty string.
std::string TmuxPane::output_log() const {
  std::ifstream in(dir_.path() / "pane.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TmuxPane::wait_for_log(std::string_view text) {
  return poll_until([&] { return output_log().find(text) != std::string::npos; });
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces or ')', so the last ')' counts: in "42 (a) b) Z
  // 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until_gone(int pid) {
  return poll_until([&] { return !process_alive(pid); });
}

std::vector<std::string> stty_lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    line = trim_end(line);
    const bool hex = !line.empty() && line.find_first_not_of("0123456789abcdef:") == std::string::npos;
    // The colon count keeps out short hex-like text such as "a1:b2". Lines are judged one by one,
    // so an output wrapped over two lines is not joined.
    if (hex && std::count(line.begin(), line.end(), ':') > 10) lines.push_back(line);
  }
  return lines;
}

// Walks the bytes, updating the style at each escape sequence, and returns it at the first match.
// `text` must be unbroken by a style change.
CellStyle style_at(std::string_view styled, std::string_view text) {
  CellStyle state;
  std::size_t i = 0;
  while (i < styled.size()) {
    if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      // Takes the next 'm' as the end, so the input may hold no escape sequences of this form
      // other than SGR.
      const auto end = styled.find('m', i);
      if (end == std::string_view::npos) break;
      std::vector<int> params;
      std::istringstream codes(std::string(styled.substr(i + 2, end - i - 2)));
      for (std::string p; std::getline(codes, p, ';');) params.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
      // "ESC[m" without numbers means reset, the same as 0.
      if (params.empty()) params.push_back(0);
      for (std::size_t k = 0; k < params.size(); ++k) {
        const int p = params[k];
        if (p == 0) state.bold = false, state.fg = 39;
        if (p == 1) state.bold = true;
        if (p == 22) state.bold = false;
        if ((p >= 30 && p <= 37) || p == 39 || (p >= 90 && p <= 97)) state.fg = p;
        // Skips the arguments of extended colours: two for 38;5;n, four for 38;2;r;g;b. Otherwise
        // the 1 in 38;5;1 would read as bold. `fg` keeps its earlier value.
        if ((p == 38 || p == 48) && k + 1 < params.size()) k += params[k + 1] == 5 ? 2 : 4;
      }
      i = end + 1;
      continue;
    }
    if (styled.substr(i, text.size()) == text) {
      state.found = true;
      return state;
    }
    // A style left open at the end of a line does not carry into the next.
    if (styled[i] == '\n') state = CellStyle{};
    ++i;
  }
  return CellStyle{};
}

}  // namespace norvix::tui::test
