// The settings document's hold on the process-wide preference cells: the
// apply routine (the business-cache switch from "cache" → "l3_enabled"), run
// when the document is saved, and the start-up hydration that first fills the
// MLX IPC options, the Metal fraction, the resident switch and the mirror.
//
// Functions over the cells; any thread may call them. Nothing here writes the
// process environment.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace norvix {

// The apply routine on a parsed document: the L3 switch goes off only when
// "cache" → "l3_enabled" is the boolean false, on in every other case.
void apply_ui_settings(const nlohmann::json& settings);
// The apply routine on document text; text that does not parse changes nothing.
void apply_ui_settings_text(std::string_view text);
// Start-up: the cells named by the document, then the apply routine.
void hydrate_preference_cells(const nlohmann::json& settings);

}  // namespace norvix
