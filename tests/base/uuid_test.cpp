#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvix {
namespace {

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Each thread seeds its own generator: ids drawn on several threads at once
// are well formed and never repeat, within a thread or across threads, and
// every hex digit turns up in every random position.
TEST(RandomUuid, IdsFromSeveralThreadsAreWellFormedAndDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(random_uuid_v4());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  std::vector<std::set<char>> digits(36);
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      ASSERT_TRUE(is_uuid_v4(id)) << id;
      all.insert(id);
      for (std::size_t i = 0; i < id.size(); ++i) digits[i].insert(id[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 14 || i == 18 || i == 19 || i == 23) continue;
    EXPECT_EQ(digits[i].size(), 16u) << "position " << i;
  }
}

}  // namespace
}  // namespace norvix
