// An L3 cache hit against a hand-written hit, at several folder sizes.
//
// A hit reads its entry file, parses it and writes it back whole with the new
// last access (temporary file and rename). The baseline does exactly that by
// hand with no flush and no look at the folder: what a hit cost before entry
// writes went through the state-file writer. Beside them, the same rewrite
// through the writer with its flushes and its sweep of stale temporaries
// (what every state file pays) shows what a hit would cost with them.
//
// For each folder size (default 0, 1000, 10000, 50000 other entries; the
// arguments replace the list) the three are timed in interleaved rounds, and
// the ratios against the baseline are printed as min / median / max. A hit
// should stay near 1 whatever the size. The folder is made under $TMPDIR (or
// /tmp): run it on the disk the cache lives on, since a memory file system
// has nothing to flush.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cache/l3_cache.h"
#include "platform/replace_file.h"
#include "../spread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kHitsPerRound = 50;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries `from` to `to` of other keys, each a valid entry of about 300 bytes.
void fill(const fs::path& dir, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::string key = norvix::l3_entry_key("filler", i);
    const norvix::L3BusinessCacheEntry e{1, "filler", key, 1, 1, 1, ~0ull, std::string(160, 'p')};
    std::ofstream(dir / (key + ".json"), std::ios::binary) << norvix::l3_entry_to_text(e);
  }
}

// The hit by hand: read, parse, new last access, write a temporary, rename.
bool baseline_hit(const fs::path& entry, std::uint64_t now) {
  auto parsed = norvix::parse_l3_entry(read_all(entry));
  if (!parsed) return false;
  parsed->last_access_ms = now;
  const fs::path tmp = entry.string() + ".tmp-" + std::to_string(::getpid()) + "-0";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << norvix::l3_entry_to_text(*parsed);
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, entry, ec);
  return !ec;
}

// The same rewrite through the writer as a state file: flushed, folder swept.
bool flushed_hit(const fs::path& entry, std::uint64_t now) {
  auto parsed = norvix::parse_l3_entry(read_all(entry));
  if (!parsed) return false;
  parsed->last_access_ms = now;
  return norvix::platform::replace_file(entry, norvix::l3_entry_to_text(*parsed)).ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {0, 1000, 10000, 50000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/norvix-l3-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir(tmpl);

  std::uint64_t now = norvix::wall_clock_ms();
  norvix::DiskBusinessCache cache([dir] { return dir; }, [&now] { return now; });
  const nlohmann::json key = {{"modelsRoot", "/models"}};
  if (!cache.put("get_models", key, std::vector<std::string>(40, std::string(200, 'm')), std::chrono::hours(1))) {
    return 1;
  }
  const fs::path entry = norvix::l3_entry_path(dir, "get_models", key);

  bool ok = true;
  int filled = 0;
  std::printf("hit / hand-written hit, and a flushed rewrite / hand-written hit (%d rounds of %d)\n", kRounds,
              kHitsPerRound);
  for (const int size : sizes) {
    if (size > filled) fill(dir, filled, size);
    filled = std::max(filled, size);
    std::vector<double> hit_ratios, flushed_ratios;
    // The three kinds, timed in a different order each round.
    const std::function<bool()> kinds[] = {
        [&] { return baseline_hit(entry, ++now); },
        [&] {
          ++now;
          auto got = cache.get("get_models", key);
          return got && got->has_value();
        },
        [&] { return flushed_hit(entry, ++now); },
    };
    for (int round = 0; round < kRounds && ok; ++round) {
      double taken[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int kind = (round + k) % 3;
        const auto t0 = Clock::now();
        for (int i = 0; i < kHitsPerRound; ++i) ok = ok && kinds[kind]();
        taken[kind] = seconds(Clock::now() - t0);
      }
      hit_ratios.push_back(taken[1] / taken[0]);
      flushed_ratios.push_back(taken[2] / taken[0]);
    }
    const std::string label = std::to_string(size) + " other entries:";
    std::printf("%s\n", label.c_str());
    norvix::bench::print_spread("  hit", hit_ratios, "x", 2);
    norvix::bench::print_spread("  flushed rewrite", flushed_ratios, "x", 2);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) std::printf("a hit failed\n");
  return ok ? 0 : 1;
}
