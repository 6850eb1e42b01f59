/*
 * Checks how build_server_state turns environment variables and the handles it is given into the
 * state a server runs on, together with the backend preference and UTC time helpers. The
 * environment is read during the build, so a test sets its variables first and builds afterwards.
 * A saved preference reaches the build through the store handle, and admission limits are shared
 * through the admission handle.
 */
#include "server/server_state.h"

#include <gtest/gtest.h>

#include "server/backend_preference.h"
#include "server/health_handlers.h"
#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// A non-blank environment value settles the choice even when it is unknown: "fast" over a stored
// "official" gives Legacy. A blank one counts as unset, so "   " lets the stored "Official"
// through.
TEST(ServerState, BackendChoiceEnvironmentThenStoredThenLegacy) {
  using K = InferenceBackendKind;
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> stored;
    K expected;
  };
  const Case cases[] = {
      {"  MLX-LM-Server ", "legacy", K::Official}, {"fast", "official", K::Legacy},
      {"   ", "Official", K::Official},           {std::nullopt, "Official", K::Official},
      {std::nullopt, "mlx_lm_server", K::Official}, {std::nullopt, "turbo", K::Legacy},
      {std::nullopt, "  ", K::Legacy},            {std::nullopt, std::nullopt, K::Legacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.stored.value_or("<none>"));
    // The views borrow the row's strings, which outlive the call. An absent value stays nullopt
    // and does not become an empty view.
    std::optional<std::string_view> env = c.env ? std::optional<std::string_view>(*c.env) : std::nullopt;
    std::optional<std::string_view> stored = c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt;
    EXPECT_EQ(choose_inference_backend(env, stored), c.expected);
  }
  // The parser trims and ignores case, but answers an unknown name with nullopt, so callers can
  // tell it from a real choice of legacy.
  EXPECT_EQ(parse_inference_backend_kind(" LEGACY "), K::Legacy);
  EXPECT_EQ(parse_inference_backend_kind("fast"), std::nullopt);
}

// Unusable values fall back to the defaults: ports "0", " 40000" (the leading space is not
// trimmed) and "70000" (above 65535) all give 39555, and in-flight limits "0" and "x" give 4. The
// mock flag is trimmed and ignores case, yet "2" does not turn it on.
TEST(ServerState, SettingsReadAtBuild) {
  struct Case {
    std::optional<std::string> port, inflight, mock;
    std::uint16_t expected_port;
    std::uint64_t expected_inflight;
    bool expected_mock;
  };
  const Case cases[] = {
      {"0", std::nullopt, " Yes ", 39555, 4, true},
      {" 40000", "0", "2", 39555, 4, false},
      {"70000", "x", "on", 39555, 4, true},
      {"40000", "1000", std::nullopt, 40000, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.value_or("<unset>"));
    test::ScopedEnv env;
    // Each row sets all four variables, passing nullopt for those it leaves out, so no value from
    // outside the row decides the result.
    env.set("VESMAR_OFFICIAL_BACKEND_PORT", c.port)
        .set("VESMAR_EMBED_MAX_INFLIGHT", c.inflight)
        .set("VESMAR_OPENAI_LIST_MOCK", c.mock)
        .set("VESMAR_INFERENCE_BACKEND", std::nullopt);
    auto state = build_server_state(ServerHandles{});
    EXPECT_EQ(state.backends->official_text.port, c.expected_port);
    EXPECT_EQ(state.backends->official_text.base_url, "http://127.0.0.1:" + std::to_string(c.expected_port));
    // The vision port does not follow the text port: it is still 39556 in the row that moves text
    // to 40000.
    EXPECT_EQ(state.backends->official_vision.port, 39556);
    EXPECT_EQ(state.embedding_gate->capacity(), c.expected_inflight);
    EXPECT_EQ(state.list_mock, c.expected_mock);
    EXPECT_EQ(state.backends->kind(), InferenceBackendKind::Legacy);
    EXPECT_FALSE(state.active_model_id->get());
    EXPECT_FALSE(state.auth_manager);
  }
}

// Fraction digits come in groups of three: 120us prints as .000120, not .00012, and a whole second
// prints no fraction.
TEST(HealthTime, FractionDigitsAreTheFewestThatAreExact) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2026-03-04T05:06:07+00:00"},
      {5ms, "2026-03-04T05:06:07.005+00:00"},
      {120us, "2026-03-04T05:06:07.000120+00:00"},
      {1ns, "2026-03-04T05:06:07.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // Adding nanoseconds makes the sum a nanosecond count, so it is cast back to the clock's own
    // duration. The 1ns row needs a clock that ticks in nanoseconds, as libstdc++'s does.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.extra))),
              c.text);
  }
}

}  // namespace
}  // namespace norvix

namespace norvix {
namespace {

TEST(BackendPreference, SavedChoiceIsReadBackAtTheNextStart) {
  test::TempDir dir;
  auto store = open_app_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(load_inference_backend_preference(**store), std::nullopt);

  auto refused = save_inference_backend_preference(**store, " Fast ");
  ASSERT_FALSE(refused);
  // The message quotes the input as given, spaces and case included.
  EXPECT_EQ(refused.error().message(), "inference_backend must be 'legacy' or 'official', got ' Fast '");

  // No row yet: the row is created with the default listen settings.
  ASSERT_TRUE(save_inference_backend_preference(**store, " OFFICIAL "));
  // The normalised name is stored, not the text that was passed in.
  EXPECT_EQ(load_inference_backend_preference(**store), "official");
  auto listen = (*store)->load_openai_local_server_listen();
  // The outer check is that the load succeeded, the inner one that a row exists.
  ASSERT_TRUE(listen && *listen);
  EXPECT_EQ((*listen)->first, "127.0.0.1");
  EXPECT_EQ((*listen)->second, 1234);

  test::ScopedEnv env;
  env.set("VESMAR_INFERENCE_BACKEND", std::nullopt);
  ServerHandles handles;
  handles.store = *store;
  EXPECT_EQ(build_server_state(handles).backends->kind(), InferenceBackendKind::Official);
  // The environment outranks the saved "official" at the next build, with the same handles.
  env.set("VESMAR_INFERENCE_BACKEND", "legacy");
  EXPECT_EQ(build_server_state(handles).backends->kind(), InferenceBackendKind::Legacy);

  // An existing row keeps its listen settings.
  ASSERT_TRUE((*store)->set_openai_local_server_listen("0.0.0.0", 8080));
  ASSERT_TRUE(save_inference_backend_preference(**store, "legacy"));
  EXPECT_EQ(load_inference_backend_preference(**store), "legacy");
  EXPECT_EQ((*(*store)->load_openai_local_server_listen())->second, 8080);
}

}  // namespace
}  // namespace norvix

namespace norvix {
namespace {

// Servers that run together share one admission set (so two listeners never
// double the memory budget); once none holds it, the next start builds anew.
TEST(SharedAdmissionSet, ServersRunningTogetherShareOneSetAndALaterStartBuildsANewOne) {
  ServerHandles handles;
  handles.admission = std::make_shared<SharedAdmission>();
  auto local = std::make_unique<ApiServerState>(build_server_state(handles));
  auto remote = std::make_unique<ApiServerState>(build_server_state(handles));
  EXPECT_EQ(local->admission, remote->admission);
  EXPECT_EQ(local->admission->gate, remote->admission->gate);

  // A weak pointer watches the set without keeping it alive, so its expiry shows that the handles
  // hold no owning reference either.
  std::weak_ptr<const AdmissionLimits> first_weak = local->admission;
  local.reset();
  remote.reset();
  EXPECT_TRUE(first_weak.expired());
  auto later = build_server_state(handles);
  ASSERT_NE(later.admission, nullptr);

  // Without a shared set every start has its own.
  ServerHandles alone;
  // Both states are alive at the comparison, so different pointers mean different sets, not a
  // reused address.
  auto a = build_server_state(alone);
  auto b = build_server_state(alone);
  EXPECT_NE(a.admission, b.admission);
}

}  // namespace
}  // namespace norvix
