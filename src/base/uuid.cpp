#include "base/uuid.h"

#include <cstdint>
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
  int pos = 0;
  auto put = [&](std::uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) out[pos++] = '-';
      out[pos++] = kHex[(v >> (i * 4)) & 0xF];
    }
  };
  put(hi, 16);
  put(lo, 16);
}

}  // namespace norvix
