#include "base/base64.h"

#include <gtest/gtest.h>

namespace norvix {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    EXPECT_EQ(base64_decode(enc), raw);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  for (std::string bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm-_", "Z=g="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvix
