// Test tool: churns the business cache in one folder until killed.
//   l3_cache_churn <dir> write <seed>   stores large entries under four keys
//   l3_cache_churn <dir> both <seed>    reads (hits rewrite entries), stores,
//                                       and checks every entry file on disk;
//                                       exits 3 at the first half-written one
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

#include "cache/l3_cache.h"

namespace fs = std::filesystem;

namespace {

// Every ".json" file in dir parses as an entry (files gone meanwhile are fine).
bool entries_whole(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!norvix::parse_l3_entry(text)) {
      std::cerr << "broken entry " << e.path() << " (" << text.size() << " bytes)\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const fs::path dir = argv[1];
  const std::string role = argv[2];
  std::mt19937 rng(static_cast<unsigned>(std::stoi(argv[3])));
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<std::size_t> size(16, 256 * 1024);
  norvix::DiskBusinessCache cache([dir] { return dir; });
  for (;;) {
    const nlohmann::json key = {{"k", pick(rng)}};
    if (role == "both" && pick(rng) < 3) {
      (void)cache.get("churn", key);
      if (!entries_whole(dir)) return 3;
      continue;
    }
    const std::string payload(size(rng), static_cast<char>('a' + pick(rng)));
    (void)cache.put("churn", key, payload, std::chrono::seconds(3600));
  }
}
