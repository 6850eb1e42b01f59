// The embedding models this server knows by id: aliases, modality, dimension
// range, the worker registry names tried in order, and the settings that
// override those names and switch the model on. A fixed table; read-only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvix {

struct EmbeddingModelEntry {
  std::string_view id;
  std::array<std::string_view, 3> aliases;
  bool multimodal_declared;
  bool supports_dimensions;
  std::uint32_t min_dimensions;
  std::uint32_t max_dimensions;
  std::array<std::string_view, 4> registry_candidates;  // empty entries unused
  std::string_view registry_override_env;
  std::string_view rollout_enable_env;
};

inline constexpr std::array<EmbeddingModelEntry, 2> kEmbeddingModels{{
    {"mlx-community/Qwen3-Embedding-4B-4bit-DWQ",
     {"Qwen3-Embedding-4B-4bit-DWQ", "qwen3-embedding-4b-4bit-dwq", "Qwen3-Embedding-4B"},
     false,
     true,
     32,
     2560,
     {"qwen3-embedding-4b", "gte-base", "bge-base", "bge-small"},
     "VESMAR_EMBED_QWEN3_4B_REGISTRIES",
     "VESMAR_EMBED_ENABLE_TEXT_MODEL"},
    {"mlx-community/Qwen3-VL-Embedding-2B-4bit",
     {"Qwen3-VL-Embedding-2B-4bit", "qwen3-vl-embedding-2b-4bit", "Qwen3-VL-Embedding-2B"},
     true,
     true,
     64,
     2048,
     {"qwen3-vl-embedding-2b", "bge-base", "bge-small", ""},
     "VESMAR_EMBED_QWEN3_VL_REGISTRIES",
     "VESMAR_EMBED_ENABLE_MULTIMODAL_MODEL"},
}};

// The row whose id or alias equals `model` ignoring ASCII case (not trimmed).
const EmbeddingModelEntry* find_embedding_model(std::string_view model);

// The table as the runtime route reports it ("capabilities").
nlohmann::json embedding_capabilities_json();

}  // namespace norvix
