#include "shell/assets.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <brotli/decode.h>

#include "base/log.h"
#include "base/log_text.h"
#include "shell/asset_table.h"

namespace norvix::shell {
namespace {

constexpr std::string_view kLogTarget = "norvix::shell::assets";
constexpr std::string_view kPageShell = "/index.html";
// The decoder reads and writes through buffers of this size.
constexpr std::size_t kBufferSize = 4096;

struct MimeType {
  std::string_view extension;
  std::string_view type;
};
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
};
constexpr std::string_view kDefaultMimeType = "application/octet-stream";

std::string_view mime_type_for(std::string_view key) {
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefaultMimeType;
  for (const auto& row : kMimeTypes) {
    if (name.substr(dot) == row.extension) return row.type;
  }
  return kDefaultMimeType;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key) {
  if (table.slots.empty()) return nullptr;
  const std::int32_t index = table.slots[asset_key_hash(table.seed, key) % table.slots.size()];
  if (index < 0) return nullptr;
  const EmbeddedAsset& asset = table.assets[static_cast<std::size_t>(index)];
  return asset.key == key ? &asset : nullptr;
}

std::optional<std::string> decompress_asset(std::string_view brotli) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::uint8_t output[kBufferSize];
  std::size_t offset = 0;
  for (;;) {
    const std::size_t chunk = std::min(kBufferSize, brotli.size() - offset);
    std::size_t available_in = chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data() + offset);
    BrotliDecoderResult result;
    do {
      std::size_t available_out = sizeof output;
      std::uint8_t* next_out = output;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(output), sizeof output - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream with bytes after it is not what the build stored.
      if (offset != brotli.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream cut short has none left to give.
    if (offset == brotli.size()) return std::nullopt;
  }
}

namespace {

// A path whose last segment has an extension asks for a file (a script, a
// style sheet, an icon); the application's page routes never have one.
bool names_a_file(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

AssetResponse not_found_response() {
  AssetResponse response;
  response.status = 404;
  response.mime_type = std::string(kDefaultMimeType);
  return response;
}

}  // namespace

AssetResponse serve_asset_from(const AssetTable& table, std::string_view path) {
  const std::string requested(path.empty() || path == "/" ? kPageShell : path);
  const std::string shown = loggable_text(requested);
  const EmbeddedAsset* asset = find_asset(table, requested);
  if (!asset && names_a_file(requested)) {
    // A missing file is not found: the page shell in its place would reach a
    // script or an icon as HTML.
    log::debug(kLogTarget, "Asset `" + shown + "` not found");
    return not_found_response();
  }
  if (!asset) {
    log::debug(kLogTarget, "Asset `" + shown + "` not found; fallback to " + shown + ".html");
    asset = find_asset(table, requested + ".html");
  }
  if (!asset) {
    log::debug(kLogTarget, "Asset `" + shown + "` not found; fallback to " + shown + "/index.html");
    asset = find_asset(table, requested + "/index.html");
  }
  if (!asset) {
    log::debug(kLogTarget, "Asset `" + shown + "` not found; fallback to index.html");
    asset = find_asset(table, kPageShell);
  }
  if (!asset) return not_found_response();
  AssetResponse response;
  auto body = decompress_asset(asset->brotli);
  if (!body) {
    log::error(kLogTarget, "embedded asset `" + std::string(asset->key) + "` cannot be decompressed");
    response.status = 500;
    response.mime_type = std::string(kDefaultMimeType);
    return response;
  }
  // No content-security policy is configured, so pages go out unchanged and
  // without a policy header.
  response.mime_type = std::string(mime_type_for(asset->key));
  response.body = std::move(*body);
  return response;
}

AssetResponse serve_asset(std::string_view path) { return serve_asset_from(kEmbeddedAssets, path); }

}  // namespace norvix::shell
