// The API-key manager: lifecycle of keys, verification with rate windows and
// quotas, persistence shared by two processes, and the debounced save.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "app/app_log_capture.h"
#include "base/log_setup.h"
#include "auth/auth_manager.h"
#include "auth/key_verification.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Wall and monotonic clocks moved by hand.
struct ManualClock {
  // The counters sit behind shared pointers, so the clock functions handed to a manager see every
  // later advance, and two managers given the same ManualClock always agree on the time.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::shared_ptr<std::atomic<std::int64_t>> mono_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  AuthClock clock() const {
    // Each function captures its shared pointer by value, not the ManualClock itself, so a manager
    // that outlives the ManualClock still reads a live counter.
    return AuthClock{[s = secs] { return s->load(); },
                     [m = mono_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); }};
  }
  // Monotonic time moves by the full amount, wall time only by the whole seconds of each call.
  // Advancing 39'999 ms and then 1 ms moves the monotonic clock by 40 s but the wall clock by 39
  // s, because the fractions are dropped and not carried over.
  void advance(std::chrono::milliseconds d) {
    *mono_ms += d.count();
    *secs += d.count() / 1000;
  }
};

// A store and the manager over it, standing in for one running program. Two of these opened on the
// same directory have separate memory and meet only in the database, which is how the tests below
// play two processes.
struct Process {
  std::shared_ptr<AppStore> store;
  std::shared_ptr<AuthManager> manager;
};

// Opens the store, builds the manager on it and loads the keys before returning, so a caller
// starts with what the table holds at that moment. Opening the same directory again therefore
// plays a restart. The interval is the delay of the background save: 0 ms makes saves run back to
// back, an hour leaves the writing mostly to flush and shutdown.
Process open_process(const std::filesystem::path& dir, const ManualClock& clock,
                     std::chrono::milliseconds interval = 1500ms) {
  auto store = open_app_store(dir);
  EXPECT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store, clock.clock(), interval);
  EXPECT_TRUE(manager->load_key_state().ok());
  return {*store, manager};
}

// The defaults give a key that may only do inference, with 100 requests per window and no quota or
// expiry. Tests change just the field they are about.
GenerateKeyParams params(std::vector<KeyPermission> perms = {KeyPermission::Inference}, std::uint32_t rate = 100) {
  GenerateKeyParams p;
  p.name = "test";
  p.permissions = std::move(perms);
  p.rate_limit = rate;
  return p;
}

// Each test gets its own directory, clock and manager. The directory is declared first and so
// destroyed last, after the fixture has let go of the store and manager that use it.
class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { p_ = open_process(dir_.path(), clock_); }
  AuthManager& m() { return *p_.manager; }
  GeneratedKey make(GenerateKeyParams p = params()) {
    auto k = m().generate_key(p);
    EXPECT_TRUE(k.ok());
    return *k;
  }
  // Turns a verification into one comparable string, such as "429 rate_limit_error Rate limit
  // exceeded", or "ok". It is not a passive query: every call is a real verification that can use
  // up quota and rate, so the number and order of calls matter in the tests.
  std::string status_of(std::string_view secret, KeyPermission perm = KeyPermission::Inference) {
    auto r = m().verify_key(secret, perm);
    if (r.ok()) return "ok";
    return std::to_string(api_error_status(r.error())) + " " + r.error().type + " " + r.error().message;
  }
  TempDir dir_;
  ManualClock clock_;
  Process p_;
};

TEST_F(AuthManagerTest, VerificationOutcomes) {
  const auto good = make();
  const auto revoked = make();
  ASSERT_TRUE(m().revoke_key(revoked.key_id).ok());
  // The lambda is called on the spot to build parameters with a quota of a single request. The
  // check that follows spends it, so the table below meets this key with its quota already used
  // up.
  const auto quota = make([] {
    auto p = params();
    p.quota_max_requests = 1;
    return p;
  }());
  EXPECT_EQ(status_of(quota.secret), "ok");

  struct Case {
    std::string token;
    KeyPermission perm;
    std::string expected;
  };
  // The cases run in order against the same keys, and the counts checked after the loop depend on
  // that. The second token swaps the three characters "sk-" for "pk-" and keeps the rest. Unknown,
  // malformed and revoked secrets all get the same 401 text, so the answer does not tell a caller
  // that a key once existed.
  const Case cases[] = {
      {good.secret, KeyPermission::Inference, "ok"},
      {"pk-" + good.secret.substr(3), KeyPermission::Inference, "401 authentication_error Invalid API key"},
      {"sk-00000000000000000000000000000000", KeyPermission::Inference, "401 authentication_error Invalid API key"},
      {revoked.secret, KeyPermission::Inference, "401 authentication_error Invalid API key"},
      {good.secret, KeyPermission::ModelManagement, "403 permission_denied Insufficient permissions"},
      {quota.secret, KeyPermission::Inference, "429 quota_exceeded API key request quota exceeded"},
      // Key administration skips quotas and rate, and still counts.
      {quota.secret, KeyPermission::SystemConfig, "403 permission_denied Insufficient permissions"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.token, c.perm), c.expected) << c.token;
  EXPECT_EQ(m().get_key_clone(good.key_id)->usage_count, 2u);  // the 403 was counted too
  // One from the accepted request before the table and one from the SystemConfig attempt. The 429
  // between them added nothing, otherwise this would be 3.
  EXPECT_EQ(m().get_key_clone(quota.key_id)->usage_count, 2u);
}

// With creation at second 1,700,000,000 and one day of life, expires_at is 1,700,086,400. That
// second is still accepted and 1,700,086,401 is the first one refused.
TEST_F(AuthManagerTest, ExpiryBoundaryPersistsExpired) {
  auto p = params();
  p.expires_in_days = 1;
  const auto key = make(p);
  clock_.advance(86'400s);  // the second equal to expires_at still verifies
  EXPECT_EQ(status_of(key.secret), "ok");
  clock_.advance(1s);
  EXPECT_EQ(status_of(key.secret), "401 authentication_error Invalid API key");
  EXPECT_EQ(m().get_key_clone(key.key_id)->status, KeyStatus::Expired);
  // The expired status is a pending change until a save writes it, so the flush has to come before
  // the second manager loads the table.
  ASSERT_TRUE(m().flush().ok());
  auto restarted = open_process(dir_.path(), clock_);
  EXPECT_EQ(restarted.manager->get_key_clone(key.key_id)->status, KeyStatus::Expired);
}

// The window opens with the first request and lasts 60 s from then; it does not slide. Here the
// limit is 2 requests.
TEST_F(AuthManagerTest, FixedRateWindow) {
  const auto key = make(params({KeyPermission::FullAccess}, 2));
  EXPECT_EQ(status_of(key.secret), "ok");
  clock_.advance(20s);
  auto rl = m().rate_limit_status(key.key_id);
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->remaining, 1u);
  // 20 s of the 60 s window have passed, which leaves 40, and one of the two requests is spent.
  EXPECT_EQ(rl->reset_in_secs, 40u);
  EXPECT_EQ(status_of(key.secret), "ok");
  EXPECT_EQ(status_of(key.secret), "429 rate_limit_error Rate limit exceeded");
  // Administration still passes while the window is full.
  EXPECT_EQ(status_of(key.secret, KeyPermission::SystemConfig), "ok");
  // This brings the window to 59.999 s, one millisecond before its end, so the request is still
  // refused.
  clock_.advance(39'999ms);
  EXPECT_EQ(status_of(key.secret), "429 rate_limit_error Rate limit exceeded");
  clock_.advance(1ms);  // 60 s after the window began
  // The wall clock has moved only 59 s here because fractions are dropped, while the monotonic
  // clock stands at 60 s. The request passing shows that the window is measured on the monotonic
  // clock, so a change of the system time does not stretch or cut it.
  EXPECT_EQ(status_of(key.secret), "ok");
  rl = m().rate_limit_status(key.key_id);
  EXPECT_EQ(rl->remaining, 1u);
  EXPECT_EQ(rl->reset_in_secs, 60u);
  // More than 60 s after the second window began. The status must report a full allowance and
  // nothing to wait for, even though no new request has come in to open another window.
  clock_.advance(61s);
  rl = m().rate_limit_status(key.key_id);
  EXPECT_EQ(rl->remaining, 2u);
  EXPECT_EQ(rl->reset_in_secs, 0u);
}

TEST_F(AuthManagerTest, RotationKeepsStatusAndLimits) {
  auto p = params();
  p.quota_max_requests = 50;
  const auto key = make(p);
  EXPECT_EQ(status_of(key.secret), "ok");
  // Together with the verification above this leaves one request, 10 input and 20 output tokens on
  // the key, so the zeros checked after the rotation are a real reset.
  ASSERT_TRUE(m().record_key_usage(key.key_id, 10, 20).ok());
  clock_.advance(100s);
  // Rotation replaces the secret under the same key id. The old secret stops working at once, the
  // counters start from zero and the creation time becomes the current one, while quota and status
  // are kept.
  auto secret = m().rotate_key(key.key_id);
  ASSERT_TRUE(secret.ok());
  // The prefix "sk-" and 32 more characters.
  EXPECT_EQ(secret->size(), 35u);
  EXPECT_EQ(status_of(key.secret), "401 authentication_error Invalid API key");
  auto k = m().get_key_clone(key.key_id);
  EXPECT_EQ(k->usage_count, 0u);
  EXPECT_EQ(k->usage_input_tokens, 0u);
  EXPECT_EQ(k->created_at, *clock_.secs);
  EXPECT_EQ(k->quota_max_requests, 50u);
  EXPECT_EQ(status_of(*secret), "ok");

  // Rotating a revoked key succeeds and returns a new secret, but the key stays revoked. Rotation
  // must not become a way to bring a revoked key back.
  ASSERT_TRUE(m().revoke_key(key.key_id).ok());
  auto again = m().rotate_key(key.key_id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(status_of(*again), "401 authentication_error Invalid API key");

  auto unknown = m().rotate_key("no-such-key");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), AppError::Kind::NotFound);
  EXPECT_EQ(unknown.error().message(), "API key not found: no-such-key");
  EXPECT_FALSE(m().rate_limit_status("no-such-key"));

  // A stored restart sees the rotated hash and the zeroed counters.
  ASSERT_TRUE(m().flush().ok());
  auto restarted = open_process(dir_.path(), clock_);
  // The row keeps a hash of the secret, so the check hashes the latest secret and compares. The
  // hash of either earlier secret here would mean that a rotation was not saved.
  EXPECT_EQ(restarted.manager->get_key_clone(key.key_id)->key_hash, hash_api_key(*again));
}

TEST_F(AuthManagerTest, LimitsUpdateRules) {
  const auto key = make();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(status_of(key.secret), "ok");
  // Only the quota is set; the usage counter keeps its default, which means no change. A quota of
  // 3 would then lie below the 5 requests already counted, so the whole update is refused and the
  // count stays at 5.
  KeyLimitsUpdate keep;
  keep.quota_max_requests = 3;
  auto refused = m().update_key_limits(key.key_id, keep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "quota_max_requests (3) cannot be less than current usage_count (5)");
  EXPECT_EQ(m().get_key_clone(key.key_id)->usage_count, 5u);

  KeyLimitsUpdate reset;
  // A quota of 1 is even lower than the 3 refused above, yet it is accepted because the same
  // update sets the count to 0. The quota is compared with the count as it will be after the
  // update, not as it was.
  reset.quota_max_requests = 1;
  reset.usage_count_update = 0;
  reset.rate_limit = 10;
  reset.expires_in_days_update = 2;
  ASSERT_TRUE(m().update_key_limits(key.key_id, reset).ok());
  auto k = m().get_key_clone(key.key_id);
  EXPECT_EQ(k->usage_count, 0u);
  EXPECT_EQ(k->rate_limit, 10u);
  EXPECT_EQ(k->expires_at, *clock_.secs + 2 * 86400);
  EXPECT_EQ(k->updated_at, *clock_.secs);
  // The five earlier requests no longer weigh on the window. Had it been carried over under the
  // new limit, 5 would remain instead of 10.
  EXPECT_EQ(m().rate_limit_status(key.key_id)->remaining, 10u);

  // Nothing set: quotas cleared, expiry and rate kept.
  ASSERT_TRUE(m().update_key_limits(key.key_id, {}).ok());
  k = m().get_key_clone(key.key_id);
  EXPECT_FALSE(k->quota_max_requests);
  EXPECT_EQ(k->rate_limit, 10u);
  EXPECT_TRUE(k->expires_at);

  struct Bad {
    KeyLimitsUpdate u;
    AppError::Kind kind;
    std::string message;
  };
  KeyLimitsUpdate zero_rate;
  zero_rate.rate_limit = 0;
  KeyLimitsUpdate zero_quota;
  zero_quota.quota_max_output_tokens = 0;
  KeyLimitsUpdate neg;
  // In these fields -1 means no change, so -2 is the first value that has no meaning.
  neg.usage_input_tokens_update = -2;
  KeyLimitsUpdate huge;
  // Far more days than can be turned into seconds in 64 bits. The update must report this as an
  // invalid argument and not let the expiry wrap round to some date.
  huge.expires_in_days_update = INT64_MAX / 2;
  const Bad bad[] = {
      {zero_rate, AppError::Kind::Internal, "rate_limit must be > 0 when set"},
      {zero_quota, AppError::Kind::Internal, "quota limits must be > 0 when set, or omitted for unlimited"},
      {neg, AppError::Kind::Internal, "usage *_update must be -1 (no change) or non-negative"},
      {huge, AppError::Kind::InvalidArgument, "expires_in_days is too large: 4611686018427387903"},
  };
  for (const Bad& b : bad) {
    auto r = m().update_key_limits(key.key_id, b.u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), b.kind);
    EXPECT_EQ(r.error().message(), b.message);
  }
  auto missing = m().update_key_limits("nope", {});
  EXPECT_EQ(missing.error().message(), "API key not found: nope");

  auto p = params();
  // Creation takes an unsigned number of days, so its largest value also tests the conversion to a
  // signed time.
  p.expires_in_days = UINT64_MAX;
  auto overflow = m().generate_key(p);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), AppError::Kind::InvalidArgument);
}

TEST_F(AuthManagerTest, UsageSaturatesAndAnonymousIsIgnored) {
  const auto key = make();
  // "anonymous" is the id given to requests when there is no key manager. It has no row, so its
  // usage is accepted and dropped, whereas any other unknown id is an error.
  EXPECT_TRUE(m().record_key_usage("anonymous", 5, 5).ok());
  EXPECT_EQ(m().record_key_usage("nope", 1, 1).error().message(), "API key not found: nope");
  ASSERT_TRUE(m().record_key_usage(key.key_id, UINT64_MAX - 1, 3).ok());
  // The input count stands at UINT64_MAX - 1 here. Plain addition of 5 would wrap round to 3; the
  // counter stops at UINT64_MAX instead.
  ASSERT_TRUE(m().record_key_usage(key.key_id, 5, 0).ok());
  EXPECT_EQ(m().get_key_clone(key.key_id)->usage_input_tokens, UINT64_MAX);
  ASSERT_TRUE(m().flush().ok());
  // SQLite integers are signed 64-bit, so the stored count is capped at INT64_MAX although memory
  // holds the larger value.
  EXPECT_EQ(query_int(*p_.store, "SELECT usage_input_tokens FROM api_keys"), INT64_MAX);
}

TEST(AuthManagerProcesses, ChangesInOneAreSeenAndNeverUndoneByTheOther) {
  TempDir dir;
  ManualClock clock;
  // Both managers load an empty table here, so whatever either learns of the other's keys later
  // must come through the database.
  auto gui = open_process(dir.path(), clock);
  auto cli = open_process(dir.path(), clock);

  auto created = cli.manager->generate_key(params());
  ASSERT_TRUE(created.ok());
  // The other process sees the new key on its next request.
  ASSERT_TRUE(gui.manager->verify_key(created->secret, KeyPermission::Inference).ok());
  // The GUI now holds one request and 7 and 9 tokens that are not necessarily in the table yet.
  // The revocation below lands while that usage may still be pending.
  ASSERT_TRUE(gui.manager->record_key_usage(created->key_id, 7, 9).ok());

  ASSERT_TRUE(cli.manager->revoke_key(created->key_id).ok());
  // The GUI saves its pending usage and changes another key; the revocation stands.
  auto other = gui.manager->generate_key(params());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(gui.manager->flush().ok());
  EXPECT_FALSE(gui.manager->verify_key(created->secret, KeyPermission::Inference).ok());
  auto stored = cli.store->load_api_key(created->key_id);
  ASSERT_TRUE(stored.ok());
  // The save must add the usage to the row without writing back the GUI's older view of the
  // status. Both facts survive: the key is revoked, and the one request and 7 input tokens are
  // counted.
  EXPECT_EQ((*stored)->status, KeyStatus::Revoked);
  EXPECT_EQ((*stored)->usage_count, 1u);
  EXPECT_EQ((*stored)->usage_input_tokens, 7u);

  // A deletion in one process stays deleted after the other saves.
  ASSERT_TRUE(gui.manager->verify_key(other->secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(cli.manager->delete_key(other->key_id).ok());
  ASSERT_TRUE(gui.manager->flush().ok());
  EXPECT_FALSE(gui.manager->get_key_clone(other->key_id));
  EXPECT_EQ(query_int(*cli.store, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + other->key_id + "'"), 0);
  // The key that remains in both lists is the revoked one: revocation keeps the row, deletion
  // removes it.
  EXPECT_EQ(cli.manager->list_keys().size(), 1u);
  EXPECT_EQ(gui.manager->list_keys().size(), 1u);
}

// A save that sits in a write (another process holding the database, say)
// holds the manager's write lock and the store's connection; verification
// still answers, and sees a revocation committed meanwhile.
TEST(AuthManagerPersistence, VerificationNeverWaitsForASave) {
  TempDir dir;
  ManualClock clock;
  // hold makes the gate stop the next usage write, entered tells the test that a write has reached
  // it, and released lets it go on. All three are read and written under mu.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  AppStoreOptions options;
  // The store calls this with a label for each key write, and an empty result lets the write go
  // ahead. Only usage writes are held, so creating keys is not affected.
  options.key_write_fault = [gate](std::string_view label) -> Status<> {
    if (label != "add api_key usage") return {};
    std::unique_lock lock(gate->mu);
    if (!gate->hold) return {};
    gate->entered = true;
    gate->cv.notify_all();
    // Bounded, so that a manager that does wait fails the test below instead of hanging it.
    gate->cv.wait_for(lock, 60s, [&] { return gate->released; });
    return {};
  };
  auto store = open_app_store(dir.path(), options);
  ASSERT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store, clock.clock(), std::chrono::hours(1));
  ASSERT_TRUE(manager->load_key_state().ok());
  auto held = manager->generate_key(params());
  auto other = manager->generate_key(params());
  ASSERT_TRUE(held.ok() && other.ok());
  ASSERT_TRUE(manager->verify_key(held->secret, KeyPermission::Inference).ok());
  // Saves the first request before the gate closes, so the row already counts 1 and the held write
  // carries only the second request.
  ASSERT_TRUE(manager->flush().ok());

  // The gate closes before the usage it holds is counted: the manager's own
  // background save may write that usage before the flush below does, and
  // whichever of the two writes it is held at the gate.
  {
    std::lock_guard lock(gate->mu);
    gate->hold = true;
  }
  ASSERT_TRUE(manager->verify_key(held->secret, KeyPermission::Inference).ok());
  std::atomic<bool> save_done = false;
  // The flush needs its own thread because it will stay blocked at the gate while this thread
  // verifies keys.
  std::thread saver([&] {
    EXPECT_TRUE(manager->flush().ok());
    save_done = true;
  });
  bool entered = false;
  {
    std::unique_lock lock(gate->mu);
    entered = gate->cv.wait_for(lock, 60s, [&] { return gate->entered; });
  }
  EXPECT_TRUE(entered) << "no save reached the held write";
  // A second store has its own connection, so it can commit a revocation while the first store's
  // connection is stuck in the held save.
  auto cli = open_process(dir.path(), clock);
  ASSERT_TRUE(cli.manager->revoke_key(other->key_id).ok());

  // The third request of this key, made after the held save took its figures. It has to be kept
  // for a later save and not be cleared along with the usage that save writes.
  EXPECT_TRUE(manager->verify_key(held->secret, KeyPermission::Inference).ok());
  EXPECT_FALSE(manager->verify_key(other->secret, KeyPermission::Inference).ok());
  EXPECT_FALSE(save_done);  // both answers came while the save was still held
  {
    // The flag is set under the mutex so that the waiting save cannot check it and fall asleep
    // between the change and the notification.
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  saver.join();
  // The released save wrote the second request; this flush writes the third.
  ASSERT_TRUE(manager->flush().ok());
  auto stored = cli.store->load_api_key(held->key_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // One request saved before the gate closed, one held at the gate and one made meanwhile. A count
  // of 2 would mean that the last was lost, 4 that one was written twice.
  EXPECT_EQ((*stored)->usage_count, 3u);
  EXPECT_EQ(manager->get_key_clone(held->key_id)->usage_count, 3u);
  EXPECT_EQ(query_text(*cli.store, "SELECT status FROM api_keys WHERE key_id = '" + other->key_id + "'"), "revoked");
}

// The background save writes an expired key's status with the same short
// wait as its counts: when another program takes the database just before
// that write, a key change behind the save is refused as busy at once rather
// than after the store's whole busy wait, and the status is written once the
// database is free.
TEST(AuthManagerPersistence, AnExpiredStatusSaveWaitsOnlyBrieflyForAHeldDatabase) {
  TempDir dir;
  ManualClock clock;
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    std::filesystem::path dir;
    bool armed = false;
    // The database is held for as long as this has a value, and resetting it frees the database.
    std::optional<HeldDatabase> held;
  };
  auto hold = std::make_shared<Hold>();
  hold->dir = dir.path();
  AppStoreOptions options;
  // Runs in the saving thread just before the status write, so taking the database here makes that
  // very write run into the lock. Once it is held, a repeated attempt leaves the existing hold
  // alone.
  options.key_write_fault = [hold](std::string_view label) -> Status<> {
    if (label != "set api_key status") return {};
    std::lock_guard lock(hold->mu);
    if (hold->armed && !hold->held) {
      hold->held.emplace(hold->dir);
      hold->cv.notify_all();
    }
    return {};
  };
  auto store = open_app_store(dir.path(), options);
  ASSERT_TRUE(store.ok());
  // The short interval lets the background save start by itself soon after the key is found
  // expired; no flush is called before the database is held.
  auto manager = std::make_shared<AuthManager>(*store, clock.clock(), 50ms);
  ASSERT_TRUE(manager->load_key_state().ok());
  auto expiring_params = params();
  expiring_params.expires_in_days = 1;
  auto expiring = manager->generate_key(expiring_params);
  auto other = manager->generate_key(params());
  ASSERT_TRUE(expiring.ok() && other.ok());
  {
    std::lock_guard lock(hold->mu);
    hold->armed = true;
  }
  clock.advance(86'401s);
  ASSERT_FALSE(manager->verify_key(expiring->secret, KeyPermission::Inference).ok());  // found expired
  {
    std::unique_lock lock(hold->mu);
    // The revocation must not be timed before the database is really held, or it would simply
    // succeed.
    ASSERT_TRUE(hold->cv.wait_for(lock, 30s, [&] { return hold->held.has_value(); }));
  }
  // Measured on the real clock and not the manual one, because the store's busy wait takes real
  // time.
  const auto asked = std::chrono::steady_clock::now();
  auto revoked = manager->revoke_key(other->key_id);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().kind(), AppError::Kind::Timeout) << revoked.error().message();
  // Had the save sat out the whole busy wait, or the key change waited for the database itself,
  // this would take about the full kStoreBusyWait. Half of it leaves room for a slow machine.
  EXPECT_LT(took, kStoreBusyWait / 2);
  {
    std::lock_guard lock(hold->mu);
    // Disarmed before the database is freed; otherwise the status write of the flush below would
    // take the database again.
    hold->armed = false;
    hold->held.reset();
  }
  ASSERT_TRUE(manager->flush().ok());
  EXPECT_EQ(query_text(**store, "SELECT status FROM api_keys WHERE key_id = '" + expiring->key_id + "'"), "expired");
  // The refused revocation left no trace: it is not carried out later when the database is free.
  EXPECT_EQ(query_text(**store, "SELECT status FROM api_keys WHERE key_id = '" + other->key_id + "'"), "active");
}

// A save writes a key's counts and then its expired status, each committed
// on its own. When the status write fails after the counts were written, the
// next save writes the status alone: the counts are stored once.
TEST(AuthManagerPersistence, CountsWrittenBeforeAFailedStatusWriteAreStoredOnce) {
  TempDir dir;
  ManualClock clock;
  auto fail_status = std::make_shared<std::atomic<bool>>(false);
  AppStoreOptions options;
  options.key_write_fault = [fail_status](std::string_view label) -> Status<> {
    // exchange clears the flag as it reads it, so exactly one status write fails after the flag is
    // set and the next one goes through.
    if (label == "set api_key status" && fail_status->exchange(false)) return Err{AppError::io_error("disk I/O error")};
    return {};
  };
  auto store = open_app_store(dir.path(), options);
  ASSERT_TRUE(store.ok());
  auto manager = std::make_shared<AuthManager>(*store, clock.clock(), std::chrono::hours(1));
  ASSERT_TRUE(manager->load_key_state().ok());
  auto expiring_params = params();
  expiring_params.expires_in_days = 1;
  auto key = manager->generate_key(expiring_params);
  ASSERT_TRUE(key.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->verify_key(key->secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(manager->record_key_usage(key->key_id, 10, 5).ok());
  *fail_status = true;
  clock.advance(86'401s);
  ASSERT_FALSE(manager->verify_key(key->secret, KeyPermission::Inference).ok());  // found expired

  // The background save may meet the failing write before this flush does.
  (void)manager->flush();
  // The flag is cleared only by a failing status write, so this proves that the failure under test
  // took place, whichever save met it.
  ASSERT_FALSE(*fail_status) << "no save reached the status write";
  ASSERT_TRUE(manager->flush().ok());
  const std::string row = "FROM api_keys WHERE key_id = '" + key->key_id + "'";
  // Writing the counts a second time would give 6 requests, 20 input and 10 output tokens.
  EXPECT_EQ(query_int(**store, "SELECT usage_count " + row), 3);
  EXPECT_EQ(query_int(**store, "SELECT usage_input_tokens " + row), 10);
  EXPECT_EQ(query_int(**store, "SELECT usage_output_tokens " + row), 5);
  EXPECT_EQ(query_text(**store, "SELECT status " + row), "expired");
  EXPECT_EQ(manager->get_key_clone(key->key_id)->usage_count, 3u);
}

// A stop while another program holds the database past the busy wait loses
// the usage not yet saved, and says which keys, requests and tokens it lost.
TEST(AuthManagerPersistence, UsageLostAtStopIsLoggedWithWhatWasLost) {
  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock, std::chrono::hours(1));
  auto used = p.manager->generate_key(params());
  // A key without use, so that the report can show it names only keys that lost something.
  auto idle = p.manager->generate_key(params());
  ASSERT_TRUE(used.ok() && idle.ok());
  test::AppLogCapture log;
  {
    HeldDatabase held(dir.path());
    // Verification still answers from a held database; only the saving of the counts has to wait.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.manager->verify_key(used->secret, KeyPermission::Inference).ok());
    ASSERT_TRUE(p.manager->record_key_usage(used->key_id, 30, 7).ok());
    // The last save is tried while the database is held, gives up and logs what it could not
    // write. The hold ends after that, so the table can be read below and still shows 0.
    p.manager->shutdown();
  }
  EXPECT_EQ(query_int(*p.store, "SELECT usage_count FROM api_keys WHERE key_id = '" + used->key_id + "'"), 0);
  std::vector<nlohmann::json> lost;
  for (const auto& line : log.take()) {
    if (line["fields"].value("event", "") == "usage_lost") lost.push_back(line["fields"]);
  }
  ASSERT_EQ(lost.size(), 1u);
  const nlohmann::json& f = lost[0];
  EXPECT_EQ(f["message"], "api key usage not written at stop");
  EXPECT_EQ(f["keys"], 1);
  EXPECT_EQ(f["requests"], 4);
  EXPECT_EQ(f["input_tokens"], 30);
  EXPECT_EQ(f["output_tokens"], 7);
  EXPECT_EQ(f["key_usage"], used->key_id + " (4 requests, 30 input and 7 output tokens)");
  EXPECT_NE(f["error"].get<std::string>().find("database is locked"), std::string::npos) << f;
}

TEST(AuthManagerPersistence, TextsThatAreNotUtf8AreRefusedAtCreation) {
  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock);
  const std::string bad = "bad\xff";
  struct Case {
    const char* field;
    GenerateKeyParams params;
  };
  // All three cases start from valid parameters and each then spoils a single field, so a refusal
  // can only come from the field it names. The byte 0xff never occurs in valid UTF-8.
  std::vector<Case> cases(3, Case{"", params()});
  cases[0].field = "name";
  cases[0].params.name = bad;
  cases[1].field = "description";
  cases[1].params.description = bad;
  cases[2].field = "allowed_models";
  // One good entry before the bad one: the check has to go through the whole list and not stop at
  // its first element.
  cases[2].params.allowed_models = {"fine", bad};
  for (const Case& c : cases) {
    auto refused = p.manager->generate_key(c.params);
    ASSERT_FALSE(refused.ok()) << c.field;
    EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidArgument);
    EXPECT_EQ(refused.error().message(), std::string(c.field) + " is not valid UTF-8");
  }
  EXPECT_EQ(query_int(*p.store, "SELECT COUNT(*) FROM api_keys"), 0);
  EXPECT_TRUE(p.manager->list_keys().empty());
}

TEST(AuthManagerPersistence, FailedLoadRefusesToSave) {
  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock);
  auto key = p.manager->generate_key(params());
  ASSERT_TRUE(key.ok());
  // Renaming the table makes the load fail as it would with an unreadable database, while the
  // stored key stays intact under the other name.
  exec_sql(*p.store, "ALTER TABLE api_keys RENAME TO api_keys_away");

  auto fresh = std::make_shared<AuthManager>(p.store, clock.clock());
  auto loaded = fresh->load_key_state();
  ASSERT_FALSE(loaded.ok());
  // A manager that could not load must not take its empty memory for an empty table. It refuses to
  // write, and the error carries both the refusal and the cause that SQLite gave.
  auto refused = fresh->generate_key(params());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("could not be loaded"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("no such table: api_keys"), std::string::npos);
  EXPECT_FALSE(fresh->delete_key(key->key_id).ok());
  EXPECT_EQ(query_int(*p.store, "SELECT COUNT(*) FROM api_keys_away"), 1);

  exec_sql(*p.store, "ALTER TABLE api_keys_away RENAME TO api_keys");
  EXPECT_TRUE(fresh->generate_key(params()).ok());  // the next write reloads and succeeds
  // The key from before the failure and the new one. A count of 1 would mean that the manager had
  // replaced the table with its own memory.
  EXPECT_EQ(query_int(*p.store, "SELECT COUNT(*) FROM api_keys"), 2);
}

TEST(AuthManagerPersistence, DebouncedSaveIsTrailingAndFlushedOnShutdown) {
  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock, 200ms);
  auto key = p.manager->generate_key(params());
  ASSERT_TRUE(key.ok());
  auto stored_input = [&] { return query_int(*p.store, "SELECT usage_input_tokens FROM api_keys"); };

  ASSERT_TRUE(p.manager->record_key_usage(key->key_id, 1, 0).ok());
  ASSERT_TRUE(p.manager->record_key_usage(key->key_id, 2, 0).ok());
  // Both changes reach the table without any further trigger.
  for (int i = 0; i < 200 && stored_input() != 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored_input(), 3);

  // With a long interval nothing is written until shutdown flushes.
  auto slow = std::make_shared<AuthManager>(p.store, clock.clock(), std::chrono::hours(1));
  ASSERT_TRUE(slow->load_key_state().ok());
  ASSERT_TRUE(slow->record_key_usage(key->key_id, 10, 0).ok());
  ASSERT_TRUE(slow->record_key_usage(key->key_id, 10, 0).ok());
  slow->shutdown();
  // The 3 already stored plus 10 and 10. The second manager adds what it counted to the row.
  EXPECT_EQ(stored_input(), 23);
}

// The save writes a row and then takes what it wrote off the pending usage;
// a verification that reloads the row in between must not count that usage
// twice (a quota key would be refused early). Saves run back to back here.
TEST(AuthManagerPersistence, CountsStayExactWhileSavesRunBesideVerification) {
  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock, 0ms);
  constexpr std::uint64_t kRounds = 1500;
  // The manual clock never moves in this test, so all requests fall into one rate window. The huge
  // limit leaves the quota as the only thing that can refuse a request.
  auto key_params = params({KeyPermission::Inference}, 1'000'000);
  key_params.quota_max_requests = kRounds;
  auto key = p.manager->generate_key(key_params);
  ASSERT_TRUE(key.ok());
  std::uint64_t mismatches = 0;
  std::string first;
  for (std::uint64_t i = 1; i <= kRounds; ++i) {
    auto verified = p.manager->verify_key(key->secret, KeyPermission::Inference);
    ASSERT_TRUE(verified.ok()) << "request " << i << " of a quota of " << kRounds << ": " << verified.error().message;
    const auto seen = p.manager->get_key_clone(key->key_id)->usage_count;
    // Only the first mismatch is described, but all are counted. Comparing after every request
    // catches a count that is wrong for a moment and right again after the next save.
    if (seen != i && mismatches++ == 0) first = std::to_string(seen) + " after " + std::to_string(i) + " requests";
  }
  EXPECT_EQ(mismatches, 0u) << "first: " << first;
  EXPECT_FALSE(p.manager->verify_key(key->secret, KeyPermission::Inference).ok());  // the quota is used up
  ASSERT_TRUE(p.manager->flush().ok());
  // The refused request after the quota ran out is not counted, so the total is exactly 1500.
  EXPECT_EQ(query_int(*p.store, "SELECT usage_count FROM api_keys"), static_cast<std::int64_t>(kRounds));
}

TEST(AuthManagerPersistence, AnotherProcesssRevocationHoldsWhileSavesRunBesideVerification) {
  // Saves run back to back here, so the row a revocation changes is often the
  // one whose usage is being written when the next verification reloads.
  TempDir dir;
  ManualClock clock;
  auto server = open_process(dir.path(), clock, 0ms);
  auto cli = open_process(dir.path(), clock);
  constexpr int kKeys = 300;
  std::vector<GeneratedKey> keys;
  for (int i = 0; i < kKeys; ++i) {
    auto k = cli.manager->generate_key(params({KeyPermission::Inference}, 1'000'000));
    ASSERT_TRUE(k.ok());
    keys.push_back(*k);
  }
  int accepted = 0;
  std::string first;
  for (const auto& k : keys) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.manager->verify_key(k.secret, KeyPermission::Inference).ok());
    // Changes the row through the store and not through a manager, so the server can learn of it
    // only from the database.
    ASSERT_TRUE(cli.store->set_api_key_status(k.key_id, KeyStatus::Revoked).ok());
    if (server.manager->verify_key(k.secret, KeyPermission::Inference).ok() && accepted++ == 0) first = k.key_id;
  }
  EXPECT_EQ(accepted, 0) << "revoked keys accepted right after their revocation, first " << first;
  ASSERT_TRUE(server.manager->flush().ok());
  // Three accepted requests for each of the 300 keys give 900. The refused fourth request adds
  // nothing, and no usage is lost when a revocation lands beside a save.
  EXPECT_EQ(query_int(*cli.store, "SELECT SUM(usage_count) FROM api_keys"), 3 * kKeys);
  EXPECT_EQ(query_int(*cli.store, "SELECT COUNT(*) FROM api_keys WHERE status = 'revoked'"), kKeys);
}

TEST(AuthManagerLog, NoSecretInLogOrDatabaseAndRejectionsAreBounded) {
  TempDir dir;
  const auto log_path = dir / "log" / "test.log";
  std::filesystem::create_directories(log_path.parent_path());
  log::LogOutput out;
  out.console = nullptr;
  out.file = log_path;
  // The guard is optional so that the test can end logging itself and then read the finished file.
  std::optional<log::LogGuard> guard = log::install_logging(out);
  ASSERT_TRUE(guard);
  ManualClock clock;
  std::string secret;
  {
    auto p = open_process(dir / "data", clock);
    auto key = p.manager->generate_key(params());
    ASSERT_TRUE(key.ok());
    secret = key->secret;
    ASSERT_TRUE(p.manager->verify_key(secret, KeyPermission::Inference).ok());
    auto rotated = p.manager->rotate_key(key->key_id);
    ASSERT_TRUE(rotated.ok());
    // A thousand rejected attempts, half with the rotated-out secret and half with the current one
    // plus an extra character. The log may hold at most 20 lines about them, so a flood of bad
    // keys cannot fill it.
    for (int i = 0; i < 500; ++i) {
      (void)p.manager->verify_key(secret, KeyPermission::Inference);  // old secret: rejected
      (void)p.manager->verify_key(*rotated + "x", KeyPermission::Inference);
    }
    ASSERT_TRUE(p.manager->flush().ok());
    secret += "|" + *rotated;
  }
  // The manager's scope has ended before this, so what it logs while closing still goes to the
  // file.
  guard.reset();
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log names keys: owner only";
  const std::string log_text = test::read_file(log_path);
  std::size_t rejections = 0;
  for (std::size_t at = log_text.find("\"outcome\":\"reject\""); at != std::string::npos;
       at = log_text.find("\"outcome\":\"reject\"", at + 1)) {
    ++rejections;
  }
  EXPECT_GT(rejections, 0u);
  EXPECT_LE(rejections, 20u);
  EXPECT_NE(log_text.find("api key rotated (new secret not logged)"), std::string::npos);
  // The two secrets were joined with a bar: characters 0 to 34 are the first, 35 is the bar and
  // the second starts at 36.
  for (const std::string& s : {secret.substr(0, 35), secret.substr(36)}) {
    // Searches without the "sk-" prefix, so a secret written without its prefix would be found as
    // well.
    EXPECT_EQ(log_text.find(s.substr(3)), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
      EXPECT_EQ(test::read_file(entry.path()).find(s.substr(3)), std::string::npos) << entry.path();
    }
  }
}

TEST(KeyAuthorization, BearerTokenAndGates) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The scheme name is matched in any letter case and spaces around the token are dropped, but a
  // tab does not separate the two and a control character such as 0x7f makes the token invalid.
  const Case cases[] = {
      {"Bearer sk-abc", "sk-abc"},       {"bearer   sk-abc  ", "sk-abc"}, {"BEARER\tsk-abc", std::nullopt},
      {"Bearer ", std::nullopt},         {"Bearer", std::nullopt},         {"Basic sk-abc", std::nullopt},
      {"Bearer sk-\x7f", std::nullopt},  {std::nullopt, std::nullopt},     {"  Bearer  x ", "x"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(bearer_token(h), c.token) << c.header.value_or("<none>");
  }
  // Without a manager ordinary requests pass as "anonymous", even for model management. Key
  // administration has nothing to act on then and answers 503, whatever token is sent.
  auto anon = authorize_request(nullptr, std::nullopt, KeyPermission::ModelManagement);
  ASSERT_TRUE(anon.ok());
  EXPECT_EQ(anon->key_id, "anonymous");
  auto admin = authorize_key_admin_request(nullptr, "Bearer sk-x");
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(api_error_status(admin.error()), 503);
  EXPECT_EQ(admin.error().code, "key_admin_unavailable");

  TempDir dir;
  ManualClock clock;
  auto p = open_process(dir.path(), clock);
  // Once there is a manager, a request without a header is no longer anonymous but is refused for
  // its missing key.
  auto missing = authorize_request(p.manager.get(), std::nullopt, KeyPermission::Inference);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), authentication_error(std::string(kApiKeyRequired)));
}

}  // namespace
}  // namespace norvix
