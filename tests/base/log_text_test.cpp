// Outside text on its way into a log line, and deadlines from unbounded settings.
#include <gtest/gtest.h>

#include <string>

#include "base/deadline.h"
#include "base/log_text.h"

namespace norvix {
namespace {

TEST(LoggableTextTest, ControlsAreEscapedSoNoLineCanBeForged) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"bge-small", "bge-small"},
      {"模型 😀", "模型 😀"},
      {"m\n2026-01-01 INFO forged", "m\\n2026-01-01 INFO forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"c1\xc2\x85 next", "c1\\u{0085} next"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"back\\n slash", "back\\\\n slash"},  // an escape in the text cannot pass for one of ours
      {"bad\xff\xc3", "bad\\xFF\\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_text(c.text), c.logged) << c.logged;
}

TEST(LoggableTextTest, LongTextIsCutAfterTheLimitInCodePoints) {
  // Text of exactly the limit stays whole and gets no note.
  EXPECT_EQ(loggable_text(std::string(kLoggableTextChars, 'a')), std::string(kLoggableTextChars, 'a'));
  const std::string huge(30u << 20, 'm');
  const std::string cut = loggable_text(huge);
  EXPECT_EQ(cut, std::string(kLoggableTextChars, 'm') + "…(31457280 bytes)");
  // The limit counts code points but the note gives the full size in bytes: four 3-byte characters
  // make 12.
  EXPECT_EQ(loggable_text("你好世界", 2), "你好…(12 bytes)");
  // Escapes count as the one character they stand for.
  EXPECT_EQ(loggable_text(std::string(500, '\n'), 3), "\\n\\n\\n…(500 bytes)");
}

TEST(DeadlineTest, AmountsBeyondTheClockSaturate) {
  // One fixed instant is passed to the calls, so the differences below are exact.
  const auto now = SteadyClock::now();
  EXPECT_EQ(deadline_after_secs(0, now), now);
  EXPECT_EQ(deadline_after_secs(900, now) - now, std::chrono::seconds(900));
  EXPECT_EQ(deadline_after_ms(1500, now) - now, std::chrono::milliseconds(1500));
  // On a 64-bit nanosecond clock even the smallest, 10^11 seconds or 10^20 ns, passes the maximum
  // of about 9.2 * 10^18.
  for (const std::uint64_t secs : {100000000000ull, 9223372036854775807ull, 18446744073709551615ull}) {
    EXPECT_EQ(deadline_after_secs(secs, now), SteadyClock::time_point::max()) << secs;
  }
  // The same number in milliseconds is 10^17 ns, which still fits and must not saturate.
  EXPECT_EQ(deadline_after_ms(100000000000ull, now) - now, std::chrono::milliseconds(100000000000ll));
  for (const std::uint64_t ms : {9223372036854775807ull, 18446744073709551615ull}) {
    EXPECT_EQ(deadline_after_ms(ms, now), SteadyClock::time_point::max()) << ms;
  }
  // A huge setting must stay later than an ordinary one; a wrapped sum could land in the past.
  EXPECT_GT(deadline_after_secs(100000000000ull, now), deadline_after_secs(900, now));
}

}  // namespace
}  // namespace norvix
