// Handlers of the commands that stand for desktop-only or unbuilt features
// (server, finetune, batch, tui, api): each prints a fixed hint, sometimes
// echoing its options, and changes nothing. Pure apart from writing to `out`.
#pragma once

#include <ostream>
#include <string>

#include "cli/command.h"

namespace norvix::cli {

// The name of the desktop shell's command bridge, as the batch-stats note mentions it.
inline constexpr const char* kCommandBridgeName = "invoke";

void run_server_hint(const ServerCommand& command, std::ostream& out);
void run_finetune_hint(const FinetuneCommand& command, std::ostream& out);
void run_batch_hint(const BatchCommand& command, std::ostream& out);
void run_tui_hint(std::ostream& out);
void run_api_hint(const ApiCommand& command, std::ostream& out);

// Shortest decimal text that reads back as the same double, never in
// exponent form (1e-4 gives "0.0001", 3.0 gives "3").
std::string shortest_decimal(double value);

}  // namespace norvix::cli
