/*
 * Works out a model's KV-cache, thread and seed settings from its stored profile, the global
 * preferences and a built-in policy that caps the KV size of certain Q4 models by free memory.
 * Profiles and preferences sit in two process-wide cells, each with its own shared mutex; readers
 * take copies and never hold both locks. Model names decide much of the result, through substring
 * tests on lowercased text. Quantization settings are cleared last for Gemma 4 names, so neither
 * source can bring them back.
 */
#include "inference/mlx_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "platform/proc_stats.h"

namespace norvix {
namespace {

struct ProfileCache {
  std::shared_mutex mu;
  // std::less<> allows lookups by string_view without building a std::string.
  std::map<std::string, MlxModelProfileStored, std::less<>> profiles;
};

ProfileCache& profile_cache() {
  static ProfileCache cache;
  return cache;
}

struct PrefsCell {
  std::shared_mutex mu;
  MlxIpcPrefs prefs;
};

PrefsCell& prefs_cell() {
  static PrefsCell cell;
  return cell;
}

// 0 is never a valid KV size or thread count; a stored 0 counts as unset.
std::optional<std::uint32_t> positive(std::optional<std::uint32_t> v) {
  return v == 0u ? std::nullopt : v;
}

// No key, the key "default" and a key without a cached profile all look the same to the callers:
// nullopt.
std::optional<MlxModelProfileStored> cached_unless_default(std::optional<std::string_view> model_key) {
  const auto key = profile_key_unless_default(model_key);
  if (!key) return std::nullopt;
  return lookup_cached_mlx_profile(*key);
}

void clear_kv_quantization(EffectiveMlxProfile& e) {
  e.kv_bits.reset();
  e.kv_group_size.reset();
  e.quantized_kv_start.reset();
}

// An empty `speed` means that the profile makes no choice, which differs from an explicit false.
struct PolicyRow {
  std::optional<bool> speed;
  bool target;
  std::string_view mode;
  bool apply_cap;
};

// The rows cover all six pairs of speed (unset, on, off) and target, so a lookup finds a match. A
// cap is applied only in rows whose target is true; resolve_quantized_kv_mode relies on that when
// it dereferences the target.
constexpr std::array<PolicyRow, 6> kPolicyTable{{
    {std::nullopt, true, "auto_target_q4", true},
    {std::nullopt, false, "auto_not_target", false},
    {true, true, "manual_on", true},
    {true, false, "manual_on_ignored_not_target_q4", false},
    {false, true, "manual_off", false},
    {false, false, "manual_off", false},
}};

}  // namespace

MlxIpcPrefs read_global_mlx_ipc_prefs() {
  PrefsCell& cell = prefs_cell();
  std::shared_lock lock(cell.mu);
  return cell.prefs;
}

void store_mlx_ipc_prefs(const MlxIpcPrefs& prefs) {
  PrefsCell& cell = prefs_cell();
  std::unique_lock lock(cell.mu);
  cell.prefs = prefs;
}

void cache_mlx_model_profile(const std::string& model_key, const MlxModelProfileStored& profile) {
  ProfileCache& cache = profile_cache();
  std::unique_lock lock(cache.mu);
  cache.profiles.insert_or_assign(model_key, profile);
}

std::optional<MlxModelProfileStored> lookup_cached_mlx_profile(std::string_view model_key) {
  ProfileCache& cache = profile_cache();
  std::shared_lock lock(cache.mu);
  const auto it = cache.profiles.find(model_key);
  if (it == cache.profiles.end()) return std::nullopt;
  return it->second;
}

void remove_cached_mlx_profile(std::string_view model_key) {
  ProfileCache& cache = profile_cache();
  std::unique_lock lock(cache.mu);
  if (const auto it = cache.profiles.find(model_key); it != cache.profiles.end()) cache.profiles.erase(it);
}

void replace_mlx_profile_cache(std::map<std::string, MlxModelProfileStored> profiles) {
  ProfileCache& cache = profile_cache();
  // Built before the lock is taken. It is also destroyed after the lock, so the old entries
  // swapped into it are freed without holding up readers.
  std::map<std::string, MlxModelProfileStored, std::less<>> fresh(std::make_move_iterator(profiles.begin()),
                                                                  std::make_move_iterator(profiles.end()));
  std::unique_lock lock(cache.mu);
  cache.profiles.swap(fresh);
}

std::optional<std::string> profile_key_unless_default(std::optional<std::string_view> model_key) {
  // "Default" in any letter case is refused, but other keys come back unchanged, so cache lookups
  // stay case-sensitive.
  if (!model_key || model_key->empty() || ascii_lower(*model_key) == "default") return std::nullopt;
  return std::string(*model_key);
}

std::uint64_t live_available_memory_mib() { return system_memory_mib().second; }

std::optional<std::uint32_t> q4_target_kv_cap(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string t = ascii_lower(*text);
  // Without a 4-bit marker no family counts: "gemma-4-31b-4bit" gives 8192, plain "gemma-4-31b"
  // gives nothing, and "Qwen3-35B-A3B-4bit" gives 6144.
  if (!contains(t, "4bit") && !contains(t, "q4")) return std::nullopt;
  constexpr std::array<std::string_view, 4> kGemma4Large{"gemma-4-31b", "gemma4-31b", "gemma-4-26b", "gemma4-26b"};
  constexpr std::array<std::string_view, 3> kQwen3{"qwen3.6", "qwen3.5", "qwen3"};
  constexpr std::array<std::string_view, 2> kGlm47{"glm-4.7", "glm4.7"};
  if (contains_any(t, kGemma4Large)) return 8192;
  if (contains_any(t, kQwen3) && contains(t, "35b") && contains(t, "a3b")) return 6144;
  if (contains_any(t, kGlm47) && contains(t, "flash")) return 8192;
  return std::nullopt;
}

bool is_gemma4_model(std::optional<std::string_view> model_key, std::optional<std::string_view> model_path) {
  // The space keeps a marker from matching across the join, as with a key ending in "/" and a path
  // starting with "gemma4".
  const std::string text = ascii_lower(model_key.value_or("")) + " " + ascii_lower(model_path.value_or(""));
  constexpr std::array<std::string_view, 5> kMarkers{"gemma-4", "gemma_4", "gemma4/", "/gemma4", "gemma4-"};
  return contains_any(text, kMarkers);
}

QuantizedKvPolicy resolve_quantized_kv_mode(std::optional<std::string_view> model_key,
                                            std::optional<std::string_view> second_text,
                                            const AvailableMemoryFn& available) {
  const auto stored = cached_unless_default(model_key);
  const std::optional<bool> speed = stored ? stored->speed_mode_enabled : std::nullopt;
  // The key is tried first; the second text counts only when the key names no target.
  std::optional<std::uint32_t> target = q4_target_kv_cap(model_key);
  if (!target) target = q4_target_kv_cap(second_text);

  QuantizedKvPolicy policy;
  policy.target_q4 = target.has_value();
  for (const PolicyRow& row : kPolicyTable) {
    if (row.speed == speed && row.target == policy.target_q4) {
      policy.mode = std::string(row.mode);
      policy.apply_cap = row.apply_cap;
      break;
    }
  }
  if (policy.apply_cap) {
    // Less free memory, smaller KV cache: the large Q4 models run out first.
    const std::uint64_t m = available ? available() : 0;
    std::uint32_t cap = *target;
    if (m < 28672) cap = std::min<std::uint32_t>(cap, 4096);
    else if (m < 35840) cap = std::min<std::uint32_t>(cap, 6144);
    policy.kv_cap = std::min<std::uint32_t>(cap, 8192);
  }
  return policy;
}

EffectiveMlxProfile resolve_effective_mlx_profile(std::optional<std::string_view> model_key,
                                                  std::optional<std::string_view> model_path,
                                                  const AvailableMemoryFn& available) {
  const MlxIpcPrefs prefs = read_global_mlx_ipc_prefs();
  const MlxModelProfileStored stored = cached_unless_default(model_key).value_or(MlxModelProfileStored{});

  EffectiveMlxProfile e;
  e.max_kv_size = positive(stored.max_kv_size);
  // The model path is not passed on, so the Q4 policy here depends on the key alone.
  const QuantizedKvPolicy policy = resolve_quantized_kv_mode(model_key, std::nullopt, available);
  if (policy.apply_cap) {
    const std::uint32_t cap = policy.kv_cap.value_or(8192);
    // The cap can lower a stored size but not raise it: with a cap of 6144, a stored 4096 stays,
    // 8192 becomes 6144, and an unset size becomes 6144.
    e.max_kv_size = e.max_kv_size ? std::min(*e.max_kv_size, cap) : cap;
  }
  // A stored value beats the global one field by field. A stored 0 counts as set here, unlike in
  // max_kv_size and cpu_thread_count.
  e.kv_bits = stored.kv_bits ? stored.kv_bits : prefs.kv_bits;
  e.kv_group_size = stored.kv_group_size ? stored.kv_group_size : prefs.kv_group_size;
  e.quantized_kv_start = stored.quantized_kv_start ? stored.quantized_kv_start : prefs.quantized_kv_start;
  e.cpu_thread_count = positive(stored.cpu_thread_count);
  e.random_seed = stored.random_seed;
  if (is_gemma4_model(model_key, model_path)) clear_kv_quantization(e);
  return e;
}

EffectiveMlxProfile resolve_candidate_mlx_profile(std::string_view model_key, const MlxProfileOverrides& o,
                                                  const AvailableMemoryFn& available) {
  EffectiveMlxProfile e = resolve_effective_mlx_profile(model_key, std::nullopt, available);
  // An override replaces the memory-based cap and is limited only to 8192: asking for 8192 where
  // the policy chose 4096 gives 8192. An override of 0 is ignored.
  if (const auto kv = positive(o.max_kv_size)) e.max_kv_size = std::min<std::uint32_t>(*kv, 8192);
  if (o.kv_bits) e.kv_bits = o.kv_bits;
  if (o.kv_group_size) e.kv_group_size = o.kv_group_size;
  if (o.quantized_kv_start) e.quantized_kv_start = o.quantized_kv_start;
  if (const auto threads = positive(o.cpu_thread_count)) e.cpu_thread_count = threads;
  if (o.random_seed) e.random_seed = o.random_seed;
  // Needed a second time, because the overrides above may have set quantization again.
  if (is_gemma4_model(model_key, std::nullopt)) clear_kv_quantization(e);
  return e;
}

// Size and modification time in whole seconds, such as "4096-1700000000". Content is not read, so
// a change that keeps both gives the same text. A blank path or a failed stat gives nullopt.
std::optional<std::string> model_fingerprint(std::string_view path) {
  const std::string trimmed(trim(path));
  if (trimmed.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return std::to_string(static_cast<std::uint64_t>(st.st_size)) + "-" + std::to_string(mtime);
}

// Returns total, then available, rounded down to MiB. If the reading fails both are 0, which the
// KV policy treats as very little memory.
std::pair<std::uint64_t, std::uint64_t> system_memory_mib() {
  const MemoryInfo m = read_memory_info("/").value_or(MemoryInfo{});
  return {m.total_bytes >> 20, m.available_bytes >> 20};
}

}  // namespace norvix
