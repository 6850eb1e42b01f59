// The download sources of the settings page, and its connection test: one
// bounded GET of the mirror's address, answered true only when it answers.

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/text.h"
#include "commands/adapter_support.h"
#include "endpoints/hub_endpoints.h"
#include "hub/hub_client.h"
#include "hub/mirror_sources.h"

namespace norvix::commands {

namespace {

// The whole test, connection included, ends within this.
constexpr std::chrono::seconds kMirrorTestLimit{5};

Reply get_mirrors_command(const CommandContext&) {
  return succeed(json_list(get_mirrors(hub_endpoints_or_builtin()), mirror_source_json));
}

// The mirror's root address, as the command line's probe asks it.
std::string mirror_test_address(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/";
}

// What kind of failure a mirror test met, in the user's words; the page
// gives these texts in its own language.
constexpr std::pair<FetchFailure, std::string_view> kFailureLabels[] = {
    {FetchFailure::TimedOut, "连接超时"},
    {FetchFailure::NameNotResolved, "无法解析主机名"},
    {FetchFailure::ConnectFailed, "连接被拒绝或主机不可达"},
    {FetchFailure::Tls, "TLS 握手或证书校验失败"},
};

std::string_view failure_label(FetchFailure failure) {
  for (const auto& [kind, label] : kFailureLabels) {
    if (kind == failure) return label;
  }
  return "请求未完成";
}

// Empty when the address answered with a 2xx status (redirects followed),
// else why not: the kind of failure or the status first, then in brackets the
// address and the transfer's own text, which is what a report needs.
std::string check_mirror(const HubEndpoints& endpoints, const MirrorSource& mirror) {
  DownloadClientConfig config = hub_http_client(endpoints).config();
  config.connect_timeout = kMirrorTestLimit;
  config.total_timeout = kMirrorTestLimit;
  // The address comes from the settings value, not from outside: its own host
  // may be asked (ModelScope is no download host).
  if (auto parsed = boost::urls::parse_absolute_uri(mirror.base_url); parsed && parsed->has_authority()) {
    config.allow_list.https_hosts.push_back(ascii_lower(parsed->encoded_host()));
  }
  DownloadHttpClient client(std::move(config));
  const std::string address = mirror_test_address(mirror.base_url);
  const HubAnswer answer = hub_get(client, address);
  if (answer.failed == HubAnswer::Step::Ok) return {};
  if (answer.failed == HubAnswer::Step::Status) return "镜像返回 HTTP " + status_text(answer.status) + "（" + address + "）";
  const std::string detail = answer.error.empty() ? std::string("request failed") : answer.error;
  return std::string(failure_label(answer.failure)) + "（" + address + ": " + detail + "）";
}

Reply test_mirror_command(const CommandContext& ctx) {
  const std::string name = ctx.args.text("name");
  const HubEndpoints& endpoints = hub_endpoints_or_builtin();
  for (const MirrorSource& mirror : get_mirrors(endpoints)) {
    if (mirror.name != name) continue;
    log::info("tarvel::commands::common", "Testing mirror: " + name);
    const std::string failure = check_mirror(endpoints, mirror);
    if (failure.empty()) return succeed(true);
    log::warn("tarvel::commands::common", "Mirror test failed: " + failure);
    return fail(ctx.spec, AppError::network(failure));
  }
  return fail(ctx.spec, AppError::not_found("未知镜像: " + name));
}

constexpr CommandBinding kBindings[] = {
    {"get_mirrors", &get_mirrors_command},
    {"test_mirror", &test_mirror_command},
};

}  // namespace

std::span<const CommandBinding> mirror_commands() { return kBindings; }

}  // namespace norvix::commands
