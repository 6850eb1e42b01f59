/*
 * Prints the download sources as a table and tests whether they answer over HTTP.
 * run_mirror_probes picks the sources, builds each address with mirror_probe_address and asks the
 * injected probe for a verdict; http_probe_2xx is the libcurl probe that the mirror command
 * supplies.
 */
#include "cli/mirror_sources.h"

#include <curl/curl.h>

#include "base/text.h"
#include "cli/table_text.h"

namespace norvix {
namespace cli {

void print_mirror_table(const std::vector<MirrorSource>& sources, std::ostream& out) {
  out << pad_right("名称", 22) << " " << pad_right("Base URL", 36) << " " << pad_right("优先级", 6) << " 地区\n";
  out << std::string(100, '-') << "\n";
  for (const auto& s : sources) {
    // Cutting before padding keeps a long name or address from pushing the later columns out of
    // line.
    out << pad_right(cut_text(s.name, 22), 22) << " " << pad_right(cut_text(s.base_url, 36), 36) << " "
        << pad_right(std::to_string(s.priority), 6) << " " << s.location << "\n";
  }
}

std::string mirror_probe_address(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/";
}

bool run_mirror_probes(const std::vector<MirrorSource>& sources, const std::optional<std::string>& name,
                       const MirrorProbe& probe, std::ostream& out) {
  std::vector<const MirrorSource*> chosen;
  // Only the wanted name is trimmed; source names are just lower-cased. A name that is present but
  // blank still filters, and matches only a source with an empty name.
  const std::string wanted = name ? ascii_lower(trim(*name)) : std::string();
  for (const auto& s : sources) {
    if (!name || ascii_lower(s.name) == wanted) chosen.push_back(&s);
  }
  if (chosen.empty()) {
    out << "未找到匹配镜像名称\n";
    return false;
  }
  for (const auto* s : chosen) {
    const std::string address = mirror_probe_address(s->base_url);
    const char* verdict = probe(address) ? "可达" : "不可达或超时";
    out << "  " << s->name << " → " << verdict << " (" << address << ")\n";
  }
  return true;
}

bool http_probe_2xx(const std::string& address, long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  // The numeric options carry an L suffix because curl_easy_setopt is variadic and reads them as
  // long.
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect answer such as 301 therefore counts as unreachable.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without a callback libcurl would write the body to standard output, in the middle of the
  // result lines. Returning the full size tells it the chunk was consumed; a smaller number would
  // abort the transfer. The unary plus turns the lambda into the plain function pointer the
  // variadic call needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Both tests matter: a 200 whose body does not finish within the time-out has rc set to an error
  // and counts as a failure.
  return rc == CURLE_OK && status >= 200 && status <= 299;
}

}  // namespace cli
}  // namespace norvix
