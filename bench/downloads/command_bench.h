// The end-to-end download benchmark through `vesm model download` (command_bench.cpp).
#pragma once

#include <cstdint>

// Prints each round and the ratio (curl time / command time); 0 on success.
int run_download_command_bench(std::uint64_t mib, int rounds);
