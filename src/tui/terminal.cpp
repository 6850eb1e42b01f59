// Opens an ncurses screen on the standard streams, draws cells into it and turns keys, size
// changes and signals into events. open() builds an Impl, which blocks the signals and installs
// their handlers before ncurses starts; wait() lets them in while ppoll sleeps and then reads the
// flags they left. Drawing goes through CursesSurface into stdscr, and present() sends it on. The
// define has to come before curses.h, or the wide-character calls are not declared.
#define NCURSES_WIDECHAR 1
#include "tui/terminal.h"

#include <curses.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace norvix::tui {
namespace {

// Signals that end the UI (the terminal is restored, then the process ends by
// the signal), and the size change.
constexpr std::array<int, 4> kEndingSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t g_ending_signal = 0;
volatile std::sig_atomic_t g_resized = 0;

extern "C" void on_ending_signal(int sig) { g_ending_signal = sig; }
extern "C" void on_resize(int) { g_resized = 1; }

// Installs the handlers with the signals blocked outside the wait (ppoll
// unblocks them atomically), so none can slip in between a check and the wait.
class SignalHandling {
 public:
  // Blocking comes first, so that the flags can be cleared and the handlers installed without a
  // signal arriving halfway. The wait mask is the old mask less these five signals, which lets
  // them in during the wait even if the caller had them blocked.
  SignalHandling() {
    sigset_t ours;
    sigemptyset(&ours);
    for (int sig : kEndingSignals) sigaddset(&ours, sig);
    sigaddset(&ours, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &ours, &old_mask_);
    wait_mask_ = old_mask_;
    for (int sig : kEndingSignals) sigdelset(&wait_mask_, sig);
    sigdelset(&wait_mask_, SIGWINCH);
    g_ending_signal = 0;
    g_resized = 0;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) install(kEndingSignals[i], on_ending_signal, old_[i]);
    install(SIGWINCH, on_resize, old_[kEndingSignals.size()]);
  }
  // Handlers first, then the mask: an ending signal still pending takes its
  // old course (by default it ends the process) once the terminal is restored.
  ~SignalHandling() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
    sigaction(SIGWINCH, &old_[kEndingSignals.size()], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalHandling(const SignalHandling&) = delete;
  SignalHandling& operator=(const SignalHandling&) = delete;
  const sigset_t& wait_mask() const { return wait_mask_; }

 private:
  static void install(int sig, void (*handler)(int), struct sigaction& old) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &old);
  }
  sigset_t old_mask_{};
  sigset_t wait_mask_{};
  std::array<struct sigaction, kEndingSignals.size() + 1> old_{};
};

class CursesSurface final : public Surface {
 public:
  // Needs the screen from newterm to exist. start_color has to come before use_default_colors, and
  // it sets the COLORS and COLOR_PAIRS read later.
  CursesSurface() {
    colors_ = has_colors();
    if (!colors_) return;
    start_color();
    default_colors_ = use_default_colors() == OK;
    many_colors_ = COLORS >= 16;
  }
  int width() const override { return COLS; }
  int height() const override { return LINES; }
  void put(int x, int y, char32_t ch, int, Style style) override {
    const wchar_t text[2] = {static_cast<wchar_t>(ch), L'\0'};
    cchar_t cell;
    setcchar(&cell, text, attributes(style), pair_for(style), nullptr);
    // Writes one cell without wrapping or scrolling, so the lower right corner can be drawn too.
    // ncurses takes the row before the column.
    mvadd_wchnstr(y, x, &cell, 1);
  }

 private:
  attr_t attributes(const Style& style) const {
    attr_t attrs = style.bold ? A_BOLD : A_NORMAL;
    // Without colours a background shows as reverse video, which keeps the filled part of a gauge
    // visible.
    if (!colors_) return style.bg != Color::Default ? attrs | A_REVERSE : attrs;
    // Gray is bright black where the terminal has 16 colours, dim white otherwise.
    if (style.fg == Color::Gray && !many_colors_) attrs |= A_DIM;
    return attrs;
  }
  short color_number(Color color, bool background) const {
    switch (color) {
      case Color::Default: return default_colors_ ? -1 : (background ? COLOR_BLACK : COLOR_WHITE);
      case Color::White: return COLOR_WHITE;
      case Color::Yellow: return COLOR_YELLOW;
      case Color::Blue: return COLOR_BLUE;
      case Color::Magenta: return COLOR_MAGENTA;
      case Color::Green: return COLOR_GREEN;
      case Color::Gray: return many_colors_ ? 8 : COLOR_WHITE;
    }
    return -1;
  }
  // Gives each combination of colours a number on first use and finds it again in later frames.
  // Numbers start at 1, since pair 0 is the terminal's default. Bold is no part of the key, as it
  // travels in the attributes.
  short pair_for(const Style& style) {
    if (!colors_ || (style.fg == Color::Default && style.bg == Color::Default)) return 0;
    const auto key = std::make_pair(style.fg, style.bg);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    // With 64 pairs the last number given out is 63; after that new combinations fall back to pair
    // 0.
    if (static_cast<int>(pairs_.size()) + 1 >= COLOR_PAIRS) return 0;
    const auto pair = static_cast<short>(pairs_.size() + 1);
    init_pair(pair, color_number(style.fg, false), color_number(style.bg, true));
    pairs_.emplace(key, pair);
    return pair;
  }

  bool colors_ = false;
  bool default_colors_ = false;
  bool many_colors_ = false;
  std::map<std::pair<Color, Color>, short> pairs_;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TuiKey decode_key(bool is_key_code, std::uint32_t value) {
  if (is_key_code) {
    switch (value) {
      case KEY_UP: return {KeyCode::Up};
      case KEY_DOWN: return {KeyCode::Down};
      case KEY_BTAB: return {KeyCode::BackTab};
      case KEY_ENTER: return {KeyCode::Enter};
      case KEY_BACKSPACE: return {KeyCode::Backspace};
      default: return {KeyCode::Other};
    }
  }
  switch (value) {
    case '\t': return {KeyCode::Tab};
    case '\r': return {KeyCode::Enter};
    case 0x08:
    case 0x7F: return {KeyCode::Backspace};
    case 0x1B: return {KeyCode::Escape};
    default: break;
  }
  // Control+C arrives as 3 and becomes 'c' with the control flag. Bytes 8, 9 and 13 never get
  // here, as the switch has made them Backspace, Tab and Enter.
  if (value >= 1 && value <= 26) return {KeyCode::Char, U'a' + (value - 1), true};
  if (value < 0x20 || (value >= 0x80 && value < 0xA0) || value > 0x10FFFF) return {KeyCode::None};
  return {KeyCode::Char, static_cast<char32_t>(value)};
}

struct TerminalSession::Impl {
  SignalHandling signals;
  SCREEN* screen = nullptr;
  std::unique_ptr<CursesSurface> surface;

  // endwin runs before the members are destroyed, so the ending signals are still held back while
  // the terminal is restored. A null screen leaves only the signal handling to undo.
  ~Impl() {
    if (screen == nullptr) return;
    endwin();  // raw mode off, alternate screen left, cursor shown
    delscreen(screen);
  }
};

TerminalSession::TerminalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
TerminalSession::~TerminalSession() = default;

Result<std::unique_ptr<TerminalSession>, std::string> TerminalSession::open() {
  if (!isatty(STDIN_FILENO)) return Err("standard input is not a terminal");
  if (!isatty(STDOUT_FILENO)) return Err("standard output is not a terminal");
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return Err("TERM is not set");
  if (!use_utf8_ctype()) return Err("no UTF-8 locale is available (not even C.UTF-8)");

  auto impl = std::make_unique<Impl>();
  use_env(TRUE);
  use_tioctl(TRUE);  // the terminal's own size wins over LINES and COLUMNS
  // Unlike initscr, newterm answers null for an unusable terminal instead of ending the process.
  // The two settings above must be made before it.
  impl->screen = newterm(term, stdout, stdin);
  if (impl->screen == nullptr) {
    return Err("terminal type \"" + std::string(term) + "\" is unknown or cannot be drawn on");
  }
  set_term(impl->screen);
  raw();
  noecho();
  // Keeps Return as '\r', which decode_key reads as Enter; '\n' would come out as Control+J.
  nonl();
  keypad(stdscr, TRUE);
  // Makes get_wch answer ERR once the input is used up, which ends the read loop in wait().
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  leaveok(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  // Back-tab as most terminals send it, also where the terminal's description lacks it.
  if (key_defined("\033[Z") == 0) define_key("\033[Z", KEY_BTAB);
  impl->surface = std::make_unique<CursesSurface>();
  return std::unique_ptr<TerminalSession>(new TerminalSession(std::move(impl)));
}

Surface& TerminalSession::surface() { return *impl_->surface; }

Result<void, std::string> TerminalSession::present() {
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) return Err("writing to the terminal failed");
  return {};
}

Result<void, std::string> TerminalSession::wait(std::chrono::milliseconds timeout, std::vector<TerminalEvent>& events) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // run_loop subtracts the time since its last tick, which can go below 0; that becomes a check
  // without waiting.
  const auto ms = std::max<long long>(0, timeout.count());
  const timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  const int ready = ppoll(&input, 1, &limit, &impl_->signals.wait_mask());
  if (ready < 0 && errno != EINTR) return Err(errno_text("waiting for the terminal failed"));
  // Checked ahead of resizes and keys, so input that came with it is not read.
  if (g_ending_signal != 0) {
    events.push_back({TerminalEvent::Kind::Signal, {}, g_ending_signal});
    return {};
  }
  if (g_resized != 0) {
    g_resized = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      resize_term(size.ws_row, size.ws_col);
      // Forces a full repaint, as the terminal may have moved its contents while changing size.
      clearok(curscr, TRUE);
    }
    events.push_back({TerminalEvent::Kind::Resize, {}, 0});
  }
  if (ready <= 0) return {};
  if ((input.revents & POLLHUP) != 0) return Err("the terminal hung up");
  if ((input.revents & (POLLERR | POLLNVAL)) != 0) return Err("reading the terminal failed");
  int pending = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0) return Err(errno_text("reading the terminal failed"));
  // Readable with no bytes waiting means end of input; get_wch would answer ERR for it, the same
  // as for no key.
  if (pending == 0) return Err("end of input on the terminal");
  wint_t value = 0;
  for (int got = get_wch(&value); got != ERR; got = get_wch(&value)) {
    if (got == KEY_CODE_YES && value == KEY_RESIZE) continue;
    events.push_back({TerminalEvent::Kind::Key, decode_key(got == KEY_CODE_YES, static_cast<std::uint32_t>(value))});
  }
  return {};
}

}  // namespace norvix::tui
