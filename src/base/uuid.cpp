#include "base/uuid.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace norvix {

namespace {
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}
}  // namespace

std::string random_uuid_v4() {
  std::string out(36, '-');
  random_uuid_v4(std::span<char, 36>(out.data(), 36));
  return out;
}

void random_uuid_v4(std::span<char, 36> out) {
  auto& rng = thread_rng();
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                  // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);      // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  // 8-4-4-4-12 hex digits, the high word first.
  static constexpr int kDash[] = {8, 13, 18, 23};
  char digits[32];
  for (int i = 0; i < 16; ++i) {
    digits[i] = kHex[(hi >> (60 - 4 * i)) & 0xF];
    digits[16 + i] = kHex[(lo >> (60 - 4 * i)) & 0xF];
  }
  int from = 0;
  int at = 0;
  for (int dash : kDash) {
    std::memcpy(out.data() + at, digits + from, static_cast<std::size_t>(dash - at));
    from += dash - at;
    out[dash] = '-';
    at = dash + 1;
  }
  std::memcpy(out.data() + at, digits + from, 12);
}

}  // namespace norvix
