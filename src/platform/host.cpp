/*
 * Picks single values out of the kernel's "key: value" text files. total_memory_mib goes through
 * total_memory_bytes, which reads the file and hands its text to parse_meminfo_total; chip_name
 * does the same with the cpuinfo parser. An unreadable file and a text without the key end alike:
 * nullopt, or an empty string for the chip name.
 */
#include "platform/host.h"

#include <limits>

#include "base/text.h"
#include "platform/small_file.h"

namespace norvix::platform {
namespace {

std::optional<std::string> slurp(const char* path) { return read_small_file_or_none(path, kMaxSystemFileBytes); }

// The value after "key:" on the first line whose key (trimmed) equals `key`.
std::optional<std::string_view> proc_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The line is cut off before the colon test, so skipping a line without a colon still moves
    // the loop on.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  auto value = proc_value(meminfo, "MemTotal");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.ends_with("kB")) v = trim(v.substr(0, v.size() - 2));
  const auto kib = parse_u64(v);
  // Checked before the multiplication, so a figure whose byte count would not fit 64 bits gives
  // nullopt instead of a wrapped number.
  if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::string> parse_cpuinfo_model_name(std::string_view cpuinfo) {
  auto value = proc_value(cpuinfo, "model name");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> total_memory_bytes() {
  const auto text = slurp("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo_total(*text);
}

std::optional<std::uint64_t> total_memory_mib() {
  const auto bytes = total_memory_bytes();
  if (!bytes) return std::nullopt;
  return *bytes >> 20;
}

std::string chip_name() {
  const auto text = slurp("/proc/cpuinfo");
  if (!text) return {};
  return parse_cpuinfo_model_name(*text).value_or("");
}

bool mlx_cpu_threads_honoured() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

}  // namespace norvix::platform
