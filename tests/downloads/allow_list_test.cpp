/*
 * Checks which download URLs and redirect hops the allow list accepts. A DownloadAllowList is
 * built from a set of hub endpoints, then asked about single URLs or about a hop from one URL to
 * the next. The loopback cases also depend on an environment variable, so tests set it through a
 * scoped helper before they ask.
 */
#include "downloads/allow_list.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::ScopedEnv;

TEST(AllowList, BuiltInHostsSchemesAndLoopback) {
  ScopedEnv env;
  // The table expects plain http on loopback to pass, so a value from the caller's environment
  // must not decide it.
  env.set("VESMAR_TRUST_LOOPBACK_HTTP_DOWNLOAD", std::nullopt);
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://huggingface.co/a/b/resolve/main/x.gguf", true},
      {"https://www.huggingface.co/x", true},
      {"https://hf-mirror.com/x", true},
      {"https://cdn-lfs.hf-mirror.com/x", true},
      {"https://cdn-lfs-us-1.huggingface.co/x", true},  // any subdomain
      {"https://HF-MIRROR.com/x", true},                // host case does not matter
      {"https://mirror.sjtu.edu.cn/hugging-face/x", true},
      {"  https://hf-mirror.com/x  ", true},
      {"https://evilhuggingface.co/x", false},  // same letters, no separating dot
      {"https://huggingface.co.evil.com/x", false},
      {"https://huggingface.co@evil.com/x", false},
      {"http://huggingface.co/x", false},
      {"https://127.0.0.1/x", false},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://127.0.0.2/x", false},
      {"ftp://hf-mirror.com/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"https:///x", false},
  };
  const DownloadAllowList list = DownloadAllowList::for_endpoints(HubEndpoints{});
  for (const auto& c : cases) EXPECT_EQ(list.allows(c.url), c.ok) << c.url;
}

TEST(AllowList, HostsFollowTheHubEndpoints) {
  const HubEndpoints endpoints = *parse_hub_endpoints(
      R"({"official": "https://hub.example:8443", "mirror": "https://mirror.example", "mirror_cdn": "https://cdn.example"})");
  const DownloadAllowList list = DownloadAllowList::for_endpoints(endpoints);
  // The endpoint names port 8443 and this URL names none: the host decides, not the port.
  EXPECT_TRUE(list.allows("https://hub.example/x"));
  EXPECT_TRUE(list.allows("https://eu.mirror.example/x"));
  EXPECT_TRUE(list.allows("https://cdn.example/x"));
  EXPECT_TRUE(list.allows("https://cdn-lfs.huggingface.co/x"));  // official_cdn kept its built-in host
  // A configured mirror replaces the built-in one instead of adding to it.
  EXPECT_FALSE(list.allows("https://hf-mirror.com/x"));
}

TEST(AllowList, LoopbackSwitch) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Case and surrounding spaces are ignored, so " OFF " switches loopback off; "yes" leaves it on.
  const Case cases[] = {{" OFF ", false}, {"Off", false}, {"0", false}, {"no", false},
                        {"false", false}, {"yes", true},  {"", true}};
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VESMAR_TRUST_LOOPBACK_HTTP_DOWNLOAD", c.value);
    EXPECT_EQ(is_allowed_download_url("http://127.0.0.1/x"), c.ok) << '"' << c.value << '"';
  }
}

TEST(AllowList, RedirectHopsAreCheckedAndNeverDowngrade) {
  DownloadAllowList list = DownloadAllowList::for_endpoints(HubEndpoints{});
  list.https_hosts.push_back("127.0.0.1");  // a list that also trusts https on loopback
  EXPECT_FALSE(list.refuse_redirect("https://hf-mirror.com/a", "https://cdn-lfs.hf-mirror.com/b"));
  EXPECT_TRUE(list.refuse_redirect("https://hf-mirror.com/a", "https://evil.example/b"));
  EXPECT_TRUE(list.refuse_redirect("http://127.0.0.1/a", "http://10.0.0.1/b"));
  // Both URLs are allowed on their own here, so the refusal can come only from the step down to
  // http. The message check below confirms that reason.
  auto downgrade = list.refuse_redirect("https://127.0.0.1/a", "http://127.0.0.1/b");
  ASSERT_TRUE(downgrade);
  EXPECT_NE(downgrade->find("https to plain http"), std::string::npos);
  EXPECT_FALSE(list.refuse_redirect("http://127.0.0.1/a", "https://127.0.0.1/b"));
}

}  // namespace
}  // namespace norvix
