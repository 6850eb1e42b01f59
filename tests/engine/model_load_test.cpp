/*
 * Follows load_model from the id to the reply: the id is resolved in the library, the files are
 * checked, the engine is registered, a short test inference verifies it, and then the served list
 * and the retune are told. A failure at a step must undo the steps before it, so the tests look at
 * the manager, the memory bookings, the fake host and the recorded calls as well as at the reply.
 * The second half runs loads on threads and holds them at known points, to check the shared
 * budget, cancelling by an unload, and two callers loading one id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "engine/model_commands.h"
#include "engine/model_load.h"
#include "engine/model_library_fixture.h"

namespace norvix {
namespace {

using Answer = Result<VerifyAnswer, VerifyFailure>;

TEST(ModelLoadTest, LoadsVerifiesAndThenSkipsVerification) {
  test::ModelLibraryFixture f;
  const std::string path = f.mlx_folder("tiny");
  auto reply = load_model(f.ctx, "org/tiny", "en");
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ((*reply)["status"], "Loaded");
  EXPECT_EQ((*reply)["verified"], true);
  EXPECT_EQ((*reply)["verify_skipped"], false);
  EXPECT_TRUE((*reply)["verify_latency_ms"].is_number());
  EXPECT_TRUE((*reply)["message"].get<std::string>().starts_with("Model loaded and verified (MLX OK, ~"));
  std::vector<std::string> keys;
  // The JSON object iterates its keys in sorted order, so this comparison fixes the exact set of
  // fields and an added one fails the test.
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "model_id", "status", "verified",
                                            "verify_latency_ms", "verify_skipped"}));

  ASSERT_EQ(f.verifier->requests.size(), 1u);
  EXPECT_EQ(f.verifier->requests[0].model_path, path);
  EXPECT_EQ(f.verifier->requests[0].content, ".");
  EXPECT_EQ(f.verifier->requests[0].max_tokens, 24u);
  // One entry means that the list was published once, after the load, with the new id in it.
  EXPECT_EQ(f.served, (std::vector<std::vector<std::string>>{{"org/tiny"}}));
  EXPECT_EQ(f.retunes, std::vector<std::string>{"org/tiny|" + path + "|model_loaded"});

  reply = load_model(f.ctx, "org/tiny", "zh-CN");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["message"], "模型已在运行状态中: org/tiny");
  // The field speaks of this call, not of the model: the second load ran no test inference, so it
  // is false although the first load had verified the model.
  EXPECT_EQ((*reply)["verified"], false);
  EXPECT_EQ((*reply)["verify_skipped"], true);
  // The latency is left out when nothing was measured; it is not sent as null.
  EXPECT_FALSE(reply->contains("verify_latency_ms"));
  EXPECT_EQ(f.verifier->requests.size(), 1u);
}

// The test inference of a small model takes milliseconds: the answer says so
// in whole milliseconds (never "0.0s"), and a note on the KV-cache group size
// follows as a sentence of its own.
TEST(ModelLoadTest, LoadAnswerStatesTheTestInferenceTimeAndSeparatesItsSentences) {
  const struct {
    std::optional<std::string> locale;
    // The requested group size, the one used instead, and the head sizes. 80 is not a multiple of
    // 48, nor of 32, 64 or 128, while 16 divides it five times.
    std::optional<KvGroupFit> fit;
    std::string head, tail;
  } cases[] = {
      {"zh-CN", std::nullopt, "模型已加载并通过试推理（MLX 可正常生成，约 ", " ms）。"},
      {"en", std::nullopt, "Model loaded and verified (MLX OK, ~", " ms)."},
      {"zh-CN", KvGroupFit{48, 16, {80}}, "模型已加载并通过试推理（MLX 可正常生成，约 ",
       " ms）。KV 缓存量化分组大小 48 不适用于该模型的注意力头维度 80（MLX 需要能整除它的 32、64 或 128），已改用分组大小 16。"},
      {"en", KvGroupFit{48, 16, {80}}, "Model loaded and verified (MLX OK, ~",
       " ms). The KV-cache group size 48 does not fit this model's attention head size 80 (MLX needs 32, 64 or 128 "
       "dividing it); group size 16 is used instead."},
  };
  for (const auto& c : cases) {
    test::ModelLibraryFixture f;
    f.mlx_folder("tiny");
    f.host->kv_fit = c.fit;
    auto reply = load_model(f.ctx, "org/tiny", c.locale);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    const std::string message = (*reply)["message"].get<std::string>();
    ASSERT_TRUE(message.starts_with(c.head)) << message;
    // The search starts behind the head, so the tail cannot match inside it. The check after it
    // makes the tail end the message, which proves that no note follows when there is no fit to
    // report.
    const auto end = message.find(c.tail, c.head.size());
    ASSERT_NE(end, std::string::npos) << message;
    EXPECT_EQ(end + c.tail.size(), message.size()) << message;
    // Between them only the whole milliseconds, at least 1.
    const std::string figure = message.substr(c.head.size(), end - c.head.size());
    ASSERT_FALSE(figure.empty()) << message;
    EXPECT_EQ(figure.find_first_not_of("0123456789"), std::string::npos) << message;
    // The scripted answer comes at once, so the measured time can be below a millisecond and must
    // still be stated as at least 1.
    EXPECT_GE(std::stoll(figure), 1) << message;
  }
}

TEST(ModelLoadTest, RefusesBeforeRegistering) {
  test::ModelLibraryFixture f;
  f.mlx_folder("unsealed", /*sealed=*/false);
  // Long enough but with the wrong magic, while the next file has the right magic and is too
  // short: each fails for its own reason. The id of a loose file is its name without the
  // extension.
  f.gguf_file("broken.gguf", std::string(64, 'x'));
  f.gguf_file("tiny.gguf", "GGUF");
  // An embedding model: the chat workers cannot load it.
  f.mlx_folder("bge-small-en-v1.5", true, R"({"model_type": "bert"})");
  const struct {
    // The Qwen id is a row of the built-in catalog without files in this library, so being listed
    // there is not enough to load it.
    std::string id;
    std::optional<std::string> locale;
    std::string message;
  } cases[] = {
      {"Qwen/Qwen2.5-7B-Instruct-GGUF", "EN-us", "Model not found: Qwen/Qwen2.5-7B-Instruct-GGUF"},
      {"Qwen/Qwen2.5-7B-Instruct-GGUF", "english", "未找到模型: Qwen/Qwen2.5-7B-Instruct-GGUF"},
      {"org/unsealed", "en",
       "This model cannot be loaded yet: the download is not finished, or on-disk file sizes do not "
       "match the download manifest. Wait until the download task completes successfully."},
      {"org/unsealed", std::nullopt,
       "该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。"},
      {"broken", "en", "不是有效的 GGUF 权重（魔数校验失败，多为下载未完成）"},
      {"tiny", "en", "文件过小，可能尚未下载完成或已损坏"},
      {"org/bge-small-en-v1.5", "en",
       "This is an embedding model, not a chat model, so it cannot be loaded for chat. The local API serves it at "
       "/v1/embeddings."},
      {"org/bge-small-en-v1.5", std::nullopt,
       "这是嵌入（embedding）模型，不是对话模型，不能加载来对话；本地 API 的 /v1/embeddings 用它生成向量。"},
  };
  for (const auto& c : cases) {
    auto r = load_model(f.ctx, c.id, c.locale);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Model);
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  // A refusal at this stage leaves no trace: nothing is registered, verified or published.
  EXPECT_TRUE(f.ctx.engines->loaded_model_ids().empty());
  EXPECT_TRUE(f.verifier->requests.empty());
  EXPECT_TRUE(f.served.empty());
}

TEST(ModelLoadTest, FailedVerificationUnregistersTheModel) {
  // Output made of blanks counts as empty, and a marker such as [mock] is found behind leading
  // blanks. A timeout keeps its own error kind; the other failures share Kind::Model.
  const struct {
    Answer answer;
    AppError::Kind kind;
    std::string message_part;
  } cases[] = {
      {Answer(std::string(" \n\t ")), AppError::Kind::Model, "Verify returned empty output; the model may not be working."},
      {Answer(std::string("  [mock] hello")), AppError::Kind::Model, "Verify used mock output"},
      {Answer(std::string("[mlx 不可用] gguf\nsecond line")), AppError::Kind::Model,
       "MLX inference is unavailable (often GGUF vs MLX-native mismatch). [mlx 不可用] gguf"},
      {Answer(Err{VerifyFailure{true, ""}}), AppError::Kind::Timeout, "Verify timed out"},
      {Answer(Err{VerifyFailure{false, "worker_no_vlm|text"}}), AppError::Kind::Model, "text-only mode"},
  };
  for (const auto& c : cases) {
    test::ModelLibraryFixture f;
    // With the resident worker on, the failed load has a worker to give back, which the two checks
    // on the host below depend on.
    f.host->resident_enabled = true;
    const std::string path = f.mlx_folder("tiny");
    f.verifier->answers = {c.answer};
    auto r = load_model(f.ctx, "org/tiny", "en");
    ASSERT_FALSE(r.ok()) << c.message_part;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    // Just the first line of the worker's output is quoted in the error.
    EXPECT_FALSE(r.error().message().find("second line") != std::string::npos);
    EXPECT_FALSE(f.ctx.engines->is_model_loaded("org/tiny"));
    // The memory booked at registration must be released too, or the failed model would go on
    // taking up budget.
    EXPECT_FALSE(f.memory->record("org/tiny"));
    // Undone, not unloaded: its files stay wanted, and the worker that loaded
    // them goes only when nobody uses it.
    EXPECT_TRUE(f.host->shutdowns.empty());
    EXPECT_EQ(f.host->rolled_back, std::vector<std::string>{path});
    EXPECT_TRUE(f.retunes.empty());
    EXPECT_TRUE(f.served.empty());
  }
}

// The id "default" loads and is verified like another model, but the retune that follows the load
// of org/tiny is not scheduled for it.
TEST(ModelLoadTest, DefaultIdLoadsWithoutRetune) {
  test::ModelLibraryFixture f;
  f.gguf_file("default.gguf");
  auto r = load_model(f.ctx, "default", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE((*r)["message"].get<std::string>().starts_with("模型已加载并通过试推理"));
  EXPECT_TRUE(f.retunes.empty());
}

TEST(ModelLoadTest, FastModelsMustBeFourBit) {
  test::ModelLibraryFixture f;
  const std::string repo = "bartowski/google_gemma-4-26B-A4B-it-GGUF";
  // The folder name is the repo id with its slash written as two underscores, which is how the
  // scan gets back to the id.
  const auto dir = f.root / "bartowski__google_gemma-4-26B-A4B-it-GGUF";
  test::write_file(dir / "gemma-4-26B-A4B-it-Q8_0.gguf", "GGUF" + std::string(60, '\0'));
  auto r = load_model(f.ctx, repo, "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "当前极速模型仅支持 Q4 权重（Q4_K_M / Q4_0 / 4bit）。当前模型不是 Q4，请切换为 Q4 量化版本。");

  // The same bytes under a new name now load: the Q4 check goes by the file name, and the second
  // load sees the renamed file without a restart.
  std::filesystem::rename(dir / "gemma-4-26B-A4B-it-Q8_0.gguf", dir / "gemma-4-26B-A4B-it-Q4_K_M.gguf");
  r = load_model(f.ctx, repo, "en");
  EXPECT_TRUE(r.ok()) << r.error().to_string();
}

TEST(ModelLoadTest, LocaleAndTailHelpers) {
  // English is "en" itself or "en-" with a region, in either case. The word "english" does not
  // match, and an unset or empty locale gives Chinese.
  const std::pair<std::optional<std::string>, bool> locales[] = {
      {"en", true}, {"EN", true}, {"EN-us", true}, {"en-GB", true},
      {"english", false}, {"zh-CN", false}, {std::nullopt, false}, {"", false}};
  for (const auto& [locale, english] : locales) EXPECT_EQ(is_english_ui_lang(locale), english);
  EXPECT_EQ(truncate_tail_with_ellipsis("  short  "), "short");
  const std::string long_text = std::string(10, 'a') + std::string(160, 'b');
  // 170 characters are cut to the last 160 behind an ellipsis. The end is kept, and blanks around
  // the text are trimmed first.
  EXPECT_EQ(truncate_tail_with_ellipsis(long_text), "…" + std::string(160, 'b'));
}

}  // namespace
}  // namespace norvix

#include <barrier>
#include <condition_variable>
#include <thread>

namespace norvix {
namespace {

// Each model fits the budget of 10000 MiB alone, but together they need 12000. The loser must
// count the winner's 6000 MiB, which is booked at registration.
TEST(ModelLoadTest, TwoConcurrentLoadsOverTheBudgetOneSucceeds) {
  test::ModelLibraryFixture f;
  f.host->budget_mib = 10000;
  f.host->default_weight_mib = 6000;
  f.host->weight_delay = std::chrono::milliseconds(10);
  f.mlx_folder("one");
  f.mlx_folder("two");
  std::barrier start(2);
  // Both start as errors, so a thread that did not run its load could not pass for a success.
  Result<nlohmann::json> r1 = Err{AppError::internal("not run")}, r2 = r1;
  std::thread t1([&] { start.arrive_and_wait(); r1 = load_model(f.ctx, "org/one", "en"); });
  std::thread t2([&] { start.arrive_and_wait(); r2 = load_model(f.ctx, "org/two", "en"); });
  t1.join();
  t2.join();
  // Exactly one load succeeded, which lets the next line pick the refused one by testing r1 alone.
  ASSERT_NE(r1.ok(), r2.ok());
  const auto& refused = r1.ok() ? r2 : r1;
  EXPECT_TRUE(refused.error().message().starts_with("Preflight: this model needs about 12000 MiB"))
      << refused.error().message();
  EXPECT_EQ(f.ctx.engines->loaded_model_ids().size(), 1u);
}

// Holds the first verification until released, then gives `answer`; counts calls.
class GatedVerifier : public VerifyInference {
 public:
  explicit GatedVerifier(Answer answer) : answer_(std::move(answer)) {}
  // The lock is given up while waiting, so wait_entered() and calls() can run during a held
  // verification. Since released_ stays true, calls after the release return at once.
  Answer generate(const VerifyRequest&, std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(mu_);
    ++calls_;
    // One condition variable serves two conditions, entered and released, so notify_all is needed:
    // notify_one could wake a thread that waits for the other one.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return answer_;
  }
  // Also returns at once when the call came first, because it tests the counter and not the
  // notification itself.
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// Waits until `stop` is set (at most a minute, so a broken build cannot hang
// the suite); true when it was set.
bool wait_for_stop(const std::shared_ptr<std::atomic<bool>>& stop, std::atomic<int>& entered) {
  // Counted before the wait, so that the test can see the load has reached this point while it is
  // still stuck there.
  ++entered;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Without a stop flag the loop runs out its minute and the function returns false, so a load
  // that passes no flag shows up as not cancelled.
  while (!(stop && stop->load()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return stop && stop->load();
}

// A warm-up and a test inference that wait on a worker that never frees up,
// until their load is cancelled.
class StuckWarmUpHost : public test::FakeEngineHost {
 public:
  // Switched off, the warm-up passes at once without being counted, and the load goes on to the
  // test inference.
  std::atomic<bool> stick{true};
  std::atomic<int> entered{0};
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait& wait) override {
    // The base class goes first so that the request is handled as usual, and its own refusal is
    // passed on before anything waits.
    if (auto recorded = FakeEngineHost::ensure_resident_worker(path, wait); !recorded.ok()) return recorded;
    if (stick && wait_for_stop(wait.cancelled, entered)) return Err{std::string("caller_gone|cancelled")};
    return {};
  }
};

class StuckVerifier : public VerifyInference {
 public:
  std::atomic<int> entered{0};
  Answer generate(const VerifyRequest& request, std::chrono::steady_clock::time_point) override {
    // If no cancel arrives, the next line gives a good answer after the minute, so the load
    // succeeds and the test fails on its result instead of hanging.
    if (wait_for_stop(request.cancelled, entered)) return Err{VerifyFailure{false, "caller_gone|cancelled"}};
    return VerifyAnswer(std::string("w0 w1"));
  }
};

// An unload of a model whose load is still running, in its warm-up or in
// its test inference, stops that load at once: the load says so in its
// language, and the unload counts it apart from the models it unloaded.
TEST(ModelLoadTest, AnUnloadStopsARunningLoadWhereverItWaits) {
  const struct {
    const char* name;
    bool in_warm_up;
    const char* locale;
    std::optional<std::string> unload;  // the unload's argument
    const char* answer;
    const char* unloaded;
  } cases[] = {
      {"all, during the warm-up", true, "en", std::nullopt,
       "The model was unloaded before its load finished, so it is not loaded.",
       "已卸载 1 个模型，并停止了 1 个尚未完成的加载"},
      {"the model itself, during the test inference", false, "zh-CN", "org/b", "模型在加载完成前已被卸载，未加载。",
       "已停止 1 个尚未完成的加载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelLibraryFixture f;
    auto host = std::make_shared<StuckWarmUpHost>();
    host->resident_enabled = true;
    host->stick = c.in_warm_up;
    auto verifier = std::make_shared<StuckVerifier>();
    // The fixture's manager is tied to its plain fake host, so a new one is needed for the host
    // that sticks.
    f.ctx.engines = std::make_shared<ModelEngineManager>(host, f.memory);
    f.ctx.verifier = verifier;
    // This registration must not enter the warm-up: it would stick there, and the counter, which
    // has to read 1 for org/b alone, would already be used up.
    ASSERT_TRUE(f.ctx.engines->register_engine("a", f.mlx_folder("a"), true, false).ok());
    const std::string path = f.mlx_folder("b");

    // The async policy is needed: a deferred call would not start before get(), and the loop below
    // would wait for a stage that is never reached.
    auto load = std::async(std::launch::async, [&] { return load_model(f.ctx, "org/b", c.locale); });
    std::atomic<int>& stage = c.in_warm_up ? host->entered : verifier->entered;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (stage == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // If this fails, the future's destructor still waits for the load, which ends by itself once
    // the stuck wait reaches its limit.
    ASSERT_EQ(stage, 1);
    // A model still loading is not listed as loaded, in either stage.
    EXPECT_EQ(get_loaded_model_ids(*f.ctx.engines), std::vector<std::string>{"a"});

    // Unloading everything takes "a" and stops the load of org/b, and the two are counted apart.
    // Naming org/b stops its load and leaves "a" alone, so that message has no unloaded models.
    const auto reply = unload_model(f.ctx, c.unload);
    EXPECT_EQ(reply["message"], c.unloaded);
    const auto r = load.get();
    ASSERT_FALSE(r.ok());
    // A stopped load is an error of the cancelled kind, not a failed verification, and its text
    // follows the locale of the load, not of the unload.
    EXPECT_EQ(r.error(), AppError::cancelled(c.answer));
    EXPECT_FALSE(f.ctx.engines->is_model_loaded("org/b"));
    EXPECT_TRUE(f.ctx.engines->loading_model_ids().empty());
    EXPECT_EQ(verifier->entered, c.in_warm_up ? 0 : 1) << "a load stopped in its warm-up ran its test inference";
    // Whatever the warm-up may have loaded meanwhile is let go.
    std::lock_guard lock(host->mu);
    // An unload shuts the worker for this folder down, whereas a load that fails its verification
    // is rolled back without a shutdown.
    EXPECT_NE(std::find(host->shutdowns.begin(), host->shutdowns.end(), path), host->shutdowns.end());
  }
}

TEST(ModelLoadTest, ASecondLoadOfOneIdWaitsForTheFirstAndSharesItsOutcome) {
  const struct {
    Answer answer;
    bool loaded;
  } cases[] = {
      {Answer(std::string("w0 w1")), true},
      {Answer(Err{VerifyFailure{false, "mlx_runtime|boom"}}), false},
  };
  for (const auto& c : cases) {
    test::ModelLibraryFixture f;
    f.mlx_folder("tiny");
    auto verifier = std::make_shared<GatedVerifier>(c.answer);
    f.ctx.verifier = verifier;
    Result<nlohmann::json> first = Err{AppError::internal("not run")}, second = first;
    std::thread a([&] { first = load_model_body(f.ctx, "org/tiny", "en"); });
    // Without this wait the second thread could get in first, and "first" and "second" would lose
    // their meaning.
    verifier->wait_entered();  // the first load is verifying
    // Registered but not verified: the engine holds it, the user is not told it is loaded.
    const bool registered_while_verifying = f.ctx.engines->is_model_loaded("org/tiny");
    const auto listed_while_verifying = get_loaded_model_ids(*f.ctx.engines);
    std::thread b([&] { second = load_model_body(f.ctx, "org/tiny", "en"); });
    // Until the second caller waits for the first; a generous limit keeps a
    // broken build from hanging the suite (not a timing assertion).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The second caller must be waiting before the release. If it came later, it would find a
    // finished load and get the "already loaded" reply, or start a load of its own after a
    // failure.
    while (f.ctx.engines->load_waiters("org/tiny") == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before the release, because the count goes back to 0 afterwards. It is asserted after
    // the joins: an ASSERT that returned while a thread was still joinable would end the process
    // in std::terminate.
    const std::size_t waiting = f.ctx.engines->load_waiters("org/tiny");
    verifier->release();
    a.join();
    b.join();
    ASSERT_EQ(waiting, 1u);
    EXPECT_TRUE(registered_while_verifying);
    EXPECT_EQ(listed_while_verifying, std::vector<std::string>{});
    EXPECT_EQ(get_loaded_model_ids(*f.ctx.engines),
              c.loaded ? std::vector<std::string>{"org/tiny"} : std::vector<std::string>{});

    // One test inference served both callers, in the failing case too: the waiter takes over the
    // error and does not try again.
    EXPECT_EQ(verifier->calls(), 1);
    ASSERT_EQ(first.ok(), c.loaded);
    ASSERT_EQ(second.ok(), c.loaded);
    if (c.loaded) {
      // The waiter gets the first caller's reply unchanged, "verified" included, unlike a load
      // that starts once the model is already loaded.
      EXPECT_EQ(*first, *second);
      EXPECT_EQ((*second)["verified"], true);
    } else {
      EXPECT_EQ(first.error(), second.error());
    }
    EXPECT_EQ(f.ctx.engines->is_model_loaded("org/tiny"), c.loaded);
    EXPECT_EQ(f.ctx.engines->load_waiters("org/tiny"), 0u);
  }
}

}  // namespace
}  // namespace norvix
