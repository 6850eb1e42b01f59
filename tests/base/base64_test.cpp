/*
 * Checks base64 in both directions against fixed pairs and generated bytes, then checks that
 * malformed text yields no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace norvix {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\xfe", 3), "AP/+"},
      {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    EXPECT_EQ(base64_decode(enc), raw);
  }
}

// Every byte value, in every position of a group, and every tail length.
TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b + round);
  }
  // Dropping 0, 1 or 2 leading bytes moves the rest to another place in their groups of three. The
  // lengths 768, 767 and 766 all encode to 1024 characters, the last two with padding.
  for (std::size_t tail = 0; tail < 3; ++tail) {
    const std::string raw = all.substr(tail);
    const std::string enc = base64_encode(raw);
    EXPECT_EQ(enc.size(), (raw.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(enc), raw) << tail;
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // The row with "-" and "_" uses the URL-safe alphabet, which this decoder refuses.
  for (std::string bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm-_", "Z=g="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvix
