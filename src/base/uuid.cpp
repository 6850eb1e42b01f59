#include "base/uuid.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace norvix {

namespace {

// xoshiro256**: ids need uniqueness, not secrecy, and a request id is drawn
// per HTTP request, where the Mersenne Twister's 2.5 KiB state and its
// periodic refill showed up. Seeded per thread from the system's entropy.
class IdRng {
 public:
  IdRng() {
    std::random_device rd;
    for (auto& word : s_) word = (std::uint64_t{rd()} << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the all-zero state never leaves zero
  }
  std::uint64_t operator()() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

IdRng& thread_rng() {
  thread_local IdRng rng;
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
