/*
 * Classifies a model folder as vision or embedding from its config.json and the presence of
 * processor files. Whatever cannot be read or parsed leaves the result at its defaults, so callers
 * get no error to handle.
 */
#include "inference/checkpoint_kind.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_bounded.h"
#include "base/text.h"
#include "platform/small_file.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

// 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr std::size_t kConfigJsonLimit = 4u << 20;

// Encoder-only model types: embedding checkpoints, never chat models.
constexpr std::array<std::string_view, 5> kEncoderModelTypes{"bert", "roberta", "xlm-roberta", "distilbert",
                                                             "nomic_bert"};

// An unread file, text that does not parse and JSON whose top level is not an object all end as
// none, so the caller can look up keys directly.
std::optional<nlohmann::json> read_config_json(const fs::path& dir) {
  const auto text = platform::read_small_file_or_none(dir / "config.json", kConfigJsonLimit);
  if (!text) return std::nullopt;
  auto parsed = try_parse_json_bounded(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

CheckpointKind read_checkpoint_kind(const fs::path& dir) {
  CheckpointKind kind;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return kind;
  const auto config = read_config_json(dir);
  if (!config) return kind;
  const auto vision = config->find("vision_config");
  // A "vision_config" of null does not count; it has to be an object.
  kind.vision = vision != config->end() && vision->is_object();
  for (const char* name : {"preprocessor_config.json", "processor_config.json"}) {
    if (fs::is_regular_file(dir / name, ec)) kind.vision = true;
  }
  const auto type = config->find("model_type");
  // Vision takes precedence: a "bert" folder with a preprocessor_config.json is not marked as
  // embedding. The string check must come before get, which throws on another JSON type.
  if (!kind.vision && type != config->end() && type->is_string()) {
    const std::string lower = ascii_lower(type->get<std::string>());
    // The whole type must match, so "BERT" counts after lowercasing but "bert-custom" does not.
    kind.embedding = std::find(kEncoderModelTypes.begin(), kEncoderModelTypes.end(), lower) != kEncoderModelTypes.end();
  }
  return kind;
}

}  // namespace norvix
