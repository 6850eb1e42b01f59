// The terminal UI's state: start values, the tick, clock_jitter, the key
// table and the decoding of terminal input into keys.
#include <gtest/gtest.h>

#include <deque>

#include "tui/terminal.h"
#include "tui/tui_app.h"

namespace norvix::tui {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

TuiKey ch(char32_t c) { return {KeyCode::Char, c, false}; }
// Differs from ch() in the flag alone, which is what separates control-c, a quit key, from a typed
// c.
TuiKey ctrl(char32_t c) { return {KeyCode::Char, c, true}; }
TuiKey key(KeyCode code) { return {code, 0, false}; }

TEST(TuiClockJitter, NanosecondsModuloHundredAndBefore1970) {
  const system_clock::time_point epoch{};
  const struct {
    system_clock::time_point at;
    double expected;
  } cases[] = {
      {epoch, -0.5},
      {epoch + nanoseconds(1'700'000'000'123'456'789), 0.39},
      {epoch + nanoseconds(99), 0.49},
      {epoch + nanoseconds(150), 0.0},
      {epoch - nanoseconds(1), -0.5},
      {epoch - nanoseconds(1'000'000'000'000'000'042), -0.5},
  };
  for (const auto& c : cases) {
    // The tolerance absorbs binary rounding in sums such as 0.89 - 0.5.
    EXPECT_NEAR(clock_jitter_at(c.at), c.expected, 1e-12) << c.at.time_since_epoch().count();
  }
  // The real clock cannot be predicted, so only the range is checked: remainders 0 to 99 give -0.5
  // to 0.49.
  const double now = clock_jitter();
  EXPECT_GE(now, -0.5);
  EXPECT_LE(now, 0.49);
}

// Each figure is a base plus its jitter times a span. With 0.49 memory is 4096 + 49 = 4145, CPU 15
// + 4.9 = 19.9 and latency 50 + 9.8 = 59.8, while L1 misses drop the fraction of 9.8 and become
// 109.
TEST(TuiTick, FiguresFromGivenJittersInOrderWithL1Truncation) {
  struct Case {
    std::vector<double> jitters;  // memory, cpu, gpu, requests, latency, l1 hits, l1 misses, cache
    double memory, cpu, gpu, requests, latency;
    std::uint64_t l1_hits, l1_misses;
    double cache;
  };
  const Case cases[] = {
      {{-0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5}, 4046, 10, 2023, 7.5, 40, 1000, 100, 487},
      {{0.49, 0.49, 0.49, 0.49, 0.49, 0.49, 0.49, 0.49}, 4145, 19.9, 2072.5, 12.45, 59.8, 1049, 109, 536.5},
      // Distinct values show the order; 100·0.019 and 20·0.04 truncate to 1 and 0;
      // small negative products give 0, not a wrapped counter.
      {{0.1, 0.2, 0.3, 0.4, -0.2, 0.019, 0.04, -0.3}, 4106, 17, 2063, 12, 46, 1001, 100, 497},
      {{0, 0, 0, 0, 0, -0.001, -0.49, 0}, 4096, 15, 2048, 10, 50, 1000, 100, 512},
  };
  for (const Case& c : cases) {
    // A fresh app for each row keeps one row's counters out of the next.
    TuiApp app = make_tui_app({});
    // Hands out the jitters one by one, so a value drawn out of turn lands in the wrong figure. A
    // tick that draws more than eight needs longer rows, because front() must not be called on an
    // empty deque.
    std::deque<double> left(c.jitters.begin(), c.jitters.end());
    apply_tick(app, [&] {
      const double j = left.front();
      left.pop_front();
      return j;
    });
    SCOPED_TRACE(::testing::PrintToString(c.jitters));
    // Shows that the tick drew all eight values, not fewer.
    EXPECT_TRUE(left.empty());
    EXPECT_DOUBLE_EQ(app.memory_used_mb, c.memory);
    // The total starts at 0, so this also shows that the tick fills it in.
    EXPECT_DOUBLE_EQ(app.memory_total_mb, 16384);
    EXPECT_DOUBLE_EQ(app.cpu_percent, c.cpu);
    EXPECT_DOUBLE_EQ(app.gpu_memory_mb, c.gpu);
    EXPECT_DOUBLE_EQ(app.requests_per_sec, c.requests);
    EXPECT_DOUBLE_EQ(app.avg_latency_ms, c.latency);
    EXPECT_EQ(app.l1_hits, c.l1_hits);
    EXPECT_EQ(app.l1_misses, c.l1_misses);
    EXPECT_DOUBLE_EQ(app.cache_total_mb, c.cache);
    // One sum covers four counters that a tick must leave at 0.
    EXPECT_EQ(app.l2_hits + app.l2_misses + app.l3_hits + app.l3_misses, 0u);
  }
}

TEST(TuiState, StartValues) {
  const auto now = std::chrono::steady_clock::now();
  const TuiApp app = make_tui_app(now);
  // ASSERT, not EXPECT: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(app.models.size(), 3u);
  EXPECT_EQ(app.models[1].name, "Llama-3.2-3B-Instruct");
  EXPECT_EQ(app.models[1].path, "~/.vesm/models/llama3.2-3b");
  EXPECT_EQ(app.models[2].status, 3);
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].role, "system");
  EXPECT_EQ(app.messages[0].content, "欢迎使用 Norvix");
  EXPECT_EQ(app.status, "就绪");
  EXPECT_EQ(app.started, now);
  EXPECT_EQ(app.tab, TuiTab::Dashboard);
  // Stays 0 until the first tick sets it.
  EXPECT_EQ(app.memory_total_mb, 0);
  EXPECT_FALSE(app.should_quit);
}

// Key sequences from the start state and where they leave it.
TEST(TuiKeys, KeyTable) {
  const TuiKey tab = key(KeyCode::Tab), back = key(KeyCode::BackTab), enter = key(KeyCode::Enter);
  const TuiKey up = key(KeyCode::Up), down = key(KeyCode::Down);
  // The defaults are the start state, so a row names just what differs. Fields are filled by
  // position: a row that sets `quit` must also spell out selection, input and status.
  struct Case {
    const char* name;
    std::vector<TuiKey> keys;
    TuiTab tab;
    std::size_t selected = 0;
    std::string input = "";
    std::string status = "就绪";
    bool quit = false;
  };
  // In "selection kept across tabs" the first down selects row 1 on Models, four tabs lead through
  // Chat, Cache and Settings to Dashboard, and the last down is ignored there, leaving 1. In
  // "typing on chat" control-a types a plain a, hence "aQa中c1", whereas control-q and control-c
  // quit even on Chat.
  const Case cases[] = {
      {"tab around", {tab, tab, tab, tab, tab}, TuiTab::Dashboard},
      {"tab to settings", {tab, tab, tab, tab}, TuiTab::Settings},
      {"back-tab from dashboard", {back}, TuiTab::Settings},
      {"back-tab around", {back, back, back, back, back}, TuiTab::Dashboard},
      {"back-tab to models", {back, back, back, back}, TuiTab::Models},
      {"up at the first row", {tab, up, ch('k')}, TuiTab::Models, 0},
      {"down to the last row and past it", {tab, down, ch('j'), down, ch('j')}, TuiTab::Models, 2},
      {"down and up", {tab, down, down, up}, TuiTab::Models, 1},
      {"control-j moves down too", {tab, ctrl('j')}, TuiTab::Models, 1},
      {"j and k elsewhere do nothing", {ch('j'), ch('j'), tab, tab, ch('j'), ch('k')}, TuiTab::Chat, 0},
      {"selection kept across tabs", {tab, down, tab, tab, tab, tab, down}, TuiTab::Dashboard, 1},
      {"enter on the second row", {tab, down, enter}, TuiTab::Models, 1, "", "加载模型: Llama-3.2-3B-Instruct"},
      {"enter elsewhere", {enter, tab, tab, enter}, TuiTab::Chat},
      {"typing on chat", {tab, tab, ch('a'), ch('Q'), ctrl('a'), ch(U'中'), ch('c'), ch('1')}, TuiTab::Chat, 0, "aQa中c1"},
      {"keys that are not characters type nothing",
       {tab, tab, ch('x'), key(KeyCode::Backspace), key(KeyCode::Escape), key(KeyCode::Other), key(KeyCode::None), enter},
       TuiTab::Chat, 0, "x"},
      {"characters elsewhere type nothing", {ch('a'), ch('1'), tab, ch('x'), tab, tab, tab, ch('5')}, TuiTab::Settings},
      {"q quits on chat", {tab, tab, ch('a'), ch('q')}, TuiTab::Chat, 0, "a", "就绪", true},
      {"control-q quits", {tab, tab, ctrl('q')}, TuiTab::Chat, 0, "", "就绪", true},
      {"control-c quits", {ctrl('c')}, TuiTab::Dashboard, 0, "", "就绪", true},
      {"control-c quits on chat", {tab, tab, ctrl('c')}, TuiTab::Chat, 0, "", "就绪", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiApp app = make_tui_app({});
    for (const TuiKey& k : c.keys) {
      // No key is applied once quit is set, so a row's final state is the one the quit key left.
      if (!app.should_quit) apply_key(app, k);
    }
    EXPECT_EQ(app.tab, c.tab);
    EXPECT_EQ(app.selected, c.selected);
    EXPECT_EQ(app.input, c.input);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(app.should_quit, c.quit);
    // Holds for every row: Enter on Chat sends no message and keeps the input, and Enter on Models
    // changes the status text but not the model's own status.
    EXPECT_EQ(app.messages.size(), 1u);
    EXPECT_EQ(app.models[1].status, 0);
  }
}

// Codes 1 to 26 become control plus a letter by adding 0x60, so 0x03 is control-c and 0x1A
// control-z. Tab, Enter and Backspace (0x08) are taken out of that range first, while '\n' stays
// control-j and is not Enter. 0x1C to 0x1F and the sampled values from 0x80 to 0x9F give None;
// characters resume at 0xA0.
TEST(TuiKeys, TerminalBytesBecomeKeysNeverControlCharacters) {
  const struct {
    std::uint32_t value;
    TuiKey expected;
  } cases[] = {
      {'\t', key(KeyCode::Tab)},          {'\r', key(KeyCode::Enter)},     {0x7F, key(KeyCode::Backspace)},
      {0x08, key(KeyCode::Backspace)},    {0x1B, key(KeyCode::Escape)},    {0x03, ctrl('c')},
      {0x11, ctrl('q')},                  {0x01, ctrl('a')},               {'\n', ctrl('j')},
      {0x1A, ctrl('z')},                  {0x00, key(KeyCode::None)},      {0x1C, key(KeyCode::None)},
      {0x1F, key(KeyCode::None)},         {0x85, key(KeyCode::None)},      {0x9F, key(KeyCode::None)},
      {'q', ch('q')},                     {'Q', ch('Q')},                  {' ', ch(' ')},
      {0xA0, ch(0xA0)},                   {U'中', ch(U'中')},              {0x1F600, ch(0x1F600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_key(false, c.value), c.expected) << c.value;
  }
  // Whatever arrives, the chat input only ever holds printable characters.
  TuiApp app = make_tui_app({});
  // Set directly because Chat is the tab where characters are typed into the input.
  app.tab = TuiTab::Chat;
  for (std::uint32_t value = 0; value < 0x100; ++value) {
    // Leaves out the three values that quit and the tab that would leave Chat; the rest all reach
    // the same input in turn.
    if (value != 'q' && value != 0x11 && value != 0x03 && value != '\t') apply_key(app, decode_key(false, value));
  }
  // Read as unsigned char because values from 0xA0 up are stored as UTF-8 bytes above 0x7F, which
  // a signed char would turn negative and fail the comparison.
  for (unsigned char byte : app.input) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << int(byte);
  // Confirms that none of the keys moved away from Chat, where later values would no longer have
  // been typed.
  EXPECT_EQ(app.tab, TuiTab::Chat);
}

}  // namespace
}  // namespace norvix::tui
