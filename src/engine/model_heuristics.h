// Name-based heuristics for model records: the parameter-size label, the
// capability guessed from ids and texts, the quantizations offered for a
// repository and the quantization labels read from a GGUF file name.
//
// Pure functions over text; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/model_metadata.h"

namespace norvix {

// "120B", "35B-A3B", "7B", "small", ... or "—" when no rule matches.
std::string parameter_size_label(std::string_view name);

// Joins the texts with single blanks, lower-cases them the way model aliases
// are (unicode_lower) and looks for realtime-vision markers, then vision-chat
// markers; text_only otherwise.
ModelCapability detect_model_capability(const std::vector<std::string_view>& texts);

// The five quantizations offered for a repository, FP4 first for gpt-oss.
std::vector<std::string> quantization_formats_for(std::string_view repo_id);

// Quantization labels found in a GGUF file name, sorted and unique; the five
// default labels when the name carries no known marker.
std::vector<std::string> quantization_tags_from_file_name(std::string_view file_name);

}  // namespace norvix
