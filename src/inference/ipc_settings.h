// Settings of the worker layer read from the environment at each use (time-
// outs, Hub endpoint, resident switches), the preferred Hub mirror, and the
// environment block every Python child gets.
//
// Functions read the environment and process-wide cells; any thread may call
// them. Nothing here writes the process environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvix {

std::uint64_t clamp_u64(std::uint64_t value, std::uint64_t min, std::uint64_t max);
// The variable trimmed and parsed as an unsigned decimal (a leading "+" is
// accepted); unset, empty or unparsable gives the default; then clamped.
std::uint64_t env_u64_clamped(const char* name, std::uint64_t def, std::uint64_t min, std::uint64_t max);

std::uint64_t ipc_read_timeout_ms();     // VESMAR_LEGACY_IPC_READ_TIMEOUT_MS
std::uint64_t ipc_connect_timeout_ms();  // VESMAR_LEGACY_IPC_CONNECT_TIMEOUT_MS
std::uint64_t stream_hard_timeout_ms();  // VESMAR_STREAM_HARD_TIMEOUT_MS
// VESMAR_CHAT_TIMEOUT_SECS as set (not trimmed); unset, unparsable or 0 gives
// 900. The wall-clock limit of one chat or completion request; the recovery
// cooldown is derived from it.
std::uint64_t chat_timeout_secs();
std::chrono::milliseconds ipc_read_timeout();
std::chrono::milliseconds ipc_connect_timeout();
// VESMAR_LEGACY_IPC_LOAD_TIMEOUT_MS (default 600000, 1000 to 3600000): the
// bound of a model load on every road. It covers a resident worker's load
// reply, a per-request child's silence until it says its model is loaded, and
// a wait for the worker slot while its holder loads. Never shorter than the
// read time-out, which bounds every silence after the load.
std::uint64_t ipc_load_timeout_ms();
std::chrono::milliseconds ipc_load_timeout();

// How long a worker may take to answer the cancel of an exchange whose caller
// left or whose deadline passed, on every road (lone, batch, shared stream
// batch, embeddings). It ends the request at its next step (a token, a fifth
// of a second of prompt, an encode batch); a worker that does not answer
// within this is replaced.
inline constexpr std::chrono::milliseconds kCancelAnswerBound{5000};

// Stores the preferred mirror name (blank, missing or "Tsinghua" store "HF-Mirror").
void set_hub_mirror_preference(std::optional<std::string> name);
std::string current_mirror_name();
// VESMAR_HF_ENDPOINT (trimmed) when not blank; else mirror_endpoint_url of the
// preferred mirror over the process's Hub endpoints setting.
std::string child_hf_endpoint();

// The environment of a Python worker child: ours plus HF_ENDPOINT,
// MLX_METAL_MEMORY_POOL_SIZE and, when known, MLX_CPU_THREADS.
std::vector<std::string> python_child_environment();

}  // namespace norvix
