// The stored form of the embedded front end, as the build-time embedding tool
// (tools/embed_assets.cpp) generates it: each file of the built page as one
// raw Brotli stream, found by a perfect hash of its path, and the SHA-256
// source expressions of the scripts.
//
// Tables are constant data in the executable; any thread may read them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace norvix::shell {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html": the path under the output folder
  std::string_view brotli;  // the file as one raw Brotli stream
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // in key order
  // Perfect hash: slots[asset_key_hash(seed, key) % slots.size()] is the index
  // of the asset with that key, or -1; no two keys share a slot.
  std::span<const std::int32_t> slots;
  std::uint64_t seed = 0;
  // "'sha256-<base64 digest>'" of every script asset, in key order.
  std::span<const std::string_view> script_hashes;
};

// 64-bit FNV-1a over the key, started from a seeded basis. The embedding tool
// chooses the seed, so it must hash exactly as lookups do.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The asset stored under `key`, or null: one hash and one comparison.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key);

// The decompressed bytes of one stored stream; nullopt when the stream is
// damaged or cut short.
std::optional<std::string> decompress_asset(std::string_view brotli);

// serve_asset over any table (the embedded one, or a test's).
AssetResponse serve_asset_from(const AssetTable& table, std::string_view path);

// The table compiled into this executable.
extern const AssetTable kEmbeddedAssets;

}  // namespace norvix::shell
