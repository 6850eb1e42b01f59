// The chat load test's pieces: the configuration reader and its bounds, the
// request messages, the summary, and the scheduler with runners that prove
// concurrency and ordering by events rather than by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <mutex>
#include <set>

#include "commands/dispatch_harness.h"
#include "inference/image_data_url.h"
#include "performance/chat_load.h"
#include "performance/perf_commands.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// The smallest configuration the reader takes: without a model path or images, so both are
// optional. The refusal table below changes one key of it at a time, so it must stay valid itself.
nlohmann::json config_json(std::uint64_t concurrency, std::uint64_t total, std::uint64_t warmup) {
  return {{"concurrency", concurrency}, {"totalRequests", total}, {"warmup", warmup}, {"maxTokens", 16},
          {"userPrompt", "hi"},          {"useStream", true},      {"generation", nlohmann::json::object()}};
}

// Goes through the real reader, so the values meet the same checks as a caller's. Pass only values
// the reader accepts, since the result is dereferenced either way; a concurrency of 0 is one of
// them.
ChatLoadConfig config_of(std::uint64_t concurrency, std::uint64_t total, std::uint64_t warmup) {
  auto c = parse_chat_load_config(config_json(concurrency, total, warmup));
  EXPECT_TRUE(c.ok());
  return *c;
}

// A failed sample keeps its latency and input bytes but has no output bytes or token estimates,
// whatever `out` says. The summary test needs this difference to tell which totals count failures.
ChatRequestPerfSample sample(std::uint64_t seq, bool ok, std::uint64_t latency, std::optional<std::uint64_t> ttft,
                             std::uint64_t in, std::uint64_t out) {
  ChatRequestPerfSample s;
  s.seq = seq;
  s.ok = ok;
  s.latency_ms = latency;
  s.first_token_ms = ttft;
  s.input_bytes = in;
  s.output_bytes = ok ? out : 0;
  if (ok) s.prompt_tokens_est = 3, s.completion_tokens_est = 5;
  if (!ok) s.error = "boom";
  return s;
}

TEST(ChatLoadConfigReader, ReadsObjectAndArrayAndRefusesBadArguments) {
  // The array form goes by position: concurrency, total, warm-up, token limit, prompt, model path,
  // images, stream flag, generation.
  const auto array = nlohmann::json::array({2, 3, 1, 16, "hi", "/m", {"data:image/png;base64,QUJD"}, false, nlohmann::json::object()});
  auto c = parse_chat_load_config(array);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->concurrency, 2u);
  EXPECT_EQ(c->model_path, "/m");
  EXPECT_FALSE(c->use_stream);
  ASSERT_EQ(c->image_data_urls.size(), 1u);

  struct Case {
    const char* key;
    nlohmann::json value;  // null removes the key
    const char* error_part;
  };
  // The numeric rows sit just outside their range: 65 against 64, 100001 against 100000, and
  // 4294967296, which is 2^32 and so one more than 32 unsigned bits hold.
  const Case cases[] = {
      {"generation", nullptr, "generation"},
      {"useStream", nullptr, "useStream"},
      {"warmup", -1, "warmup"},
      {"maxTokens", 4294967296ULL, "maxTokens"},
      {"concurrency", 65, "at most 64"},
      {"totalRequests", 100001, "at most 100000"},
      {"warmup", 100001, "at most 100000"},
      {"userPrompt", 5, "userPrompt"},
  };
  for (const auto& k : cases) {
    auto j = config_json(1, 1, 0);
    if (k.value.is_null()) {
      j.erase(k.key);
    } else {
      j[k.key] = k.value;
    }
    auto r = parse_chat_load_config(j);
    ASSERT_FALSE(r.ok()) << k.key;
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
    EXPECT_NE(r.error().message().find(k.error_part), std::string::npos) << r.error().message();
  }
  // The bounds are inclusive, and all three may be at their maximum together.
  EXPECT_TRUE(parse_chat_load_config(config_json(64, 100000, 100000)).ok());
}

TEST(ChatLoadMessages, ImageDataUrlParts) {
  struct Case {
    std::string entry;
    std::optional<std::pair<std::string, std::string>> part;  // mime, data
  };
  // An entry is trimmed, then split at its first comma, so `AA,BB` stays whole as data. A data URL
  // without a comma and a blank entry are dropped without an error; text without the `data:`
  // prefix is taken whole as a JPEG.
  const Case cases[] = {
      {"data:image/png;base64,QUJD", std::pair{"image/png", "QUJD"}},
      {"  data:image/webp,AA,BB \n", std::pair{"image/webp", "AA,BB"}},
      {"data:,QQ", std::pair{"", "QQ"}},
      {"data:image/png;base64", std::nullopt},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {" QUJDRA== ", std::pair{"image/jpeg", "QUJDRA=="}},
  };
  for (const auto& k : cases) {
    const auto parts = image_data_url_parts({k.entry});
    if (!k.part) {
      EXPECT_TRUE(parts.empty()) << k.entry;
      continue;
    }
    ASSERT_EQ(parts.size(), 1u) << k.entry;
    EXPECT_EQ(parts[0].kind, "image");
    EXPECT_EQ(parts[0].mime, k.part->first) << k.entry;
    EXPECT_EQ(parts[0].data, k.part->second) << k.entry;
  }
}

TEST(ChatLoadMessages, SeqSuffixAndInputBytes) {
  struct Case {
    std::uint64_t total, warmup, n;
    std::string text;
  };
  // The suffix appears once total plus warm-up exceeds one: 1 + 0 gives plain `hi`, 1 + 1 gives
  // `hi [seq=0]`. Warm-ups take the first numbers, so with 2 of them and 3 measured requests the
  // last n is 4.
  const Case cases[] = {
      {1, 0, 0, "hi"},
      {0, 1, 0, "hi"},
      {1, 1, 0, "hi [seq=0]"},
      {1, 1, 1, "hi [seq=1]"},
      {3, 2, 4, "hi [seq=4]"},
  };
  for (const auto& k : cases) {
    const auto messages = chat_message_to_ipc(config_of(1, k.total, k.warmup), k.n);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].content, k.text);
    EXPECT_FALSE(messages[0].files);
    EXPECT_EQ(ipc_messages_input_bytes(messages), k.text.size());
  }
  auto c = config_of(1, 1, 0);
  c.image_data_urls = {"data:image/png;base64,QUJD", "   ", "data:nocomma", "RUZH"};
  const auto messages = chat_message_to_ipc(c, 0);
  ASSERT_TRUE(messages[0].files);
  ASSERT_EQ(messages[0].files->size(), 2u);
  EXPECT_EQ((*messages[0].files)[1].mime, "image/jpeg");
  // Text plus image data as the encoded characters, not as decoded bytes, and without the mime: 2
  // for `hi`, then 4 for each of the two entries that were kept.
  EXPECT_EQ(ipc_messages_input_bytes(messages), 2u + 4u + 4u);
}

TEST(ChatLoadModelPath, ConfigThenEnvironment) {
  test::ScopedEnv env;
  auto c = config_of(1, 1, 0);
  // An empty variable counts as unset, while one padded with blanks is used untrimmed. A path in
  // the configuration wins over the variable even when it is empty.
  env.set("VESMAR_MODEL_PATH", "");
  EXPECT_EQ(load_test_model_path(c), std::nullopt);
  env.set("VESMAR_MODEL_PATH", " /env ");
  EXPECT_EQ(load_test_model_path(c), " /env ");
  c.model_path = "";
  EXPECT_EQ(load_test_model_path(c), "");
}

TEST(ChatLoadSummary, PercentilesAndTotals) {
  // With an even count the median is the upper of the two middle values, without interpolation: 30
  // here, and 6 for 1 to 10. An empty list gives 0.
  EXPECT_EQ(latency_percentile({10, 20, 30, 40}, 50), 30u);
  EXPECT_EQ(latency_percentile({10, 20, 30, 40}, 95), 40u);
  std::vector<std::uint64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(latency_percentile(ten, 50), 6u);
  EXPECT_EQ(latency_percentile(ten, 99), 10u);
  EXPECT_EQ(latency_percentile({}, 50), 0u);

  // Out of seq order, one failure whose input still counts.
  auto c = config_of(0, 5, 1);
  // Were the failure's 999 ms counted, the average would be 219.8 ms instead of (40 + 20 + 10 +
  // 30) / 4 = 25.
  std::vector<ChatRequestPerfSample> samples = {
      sample(4, true, 40, 4, 10, 100), sample(2, true, 20, std::nullopt, 10, 100), sample(1, true, 10, 2, 10, 100),
      sample(3, true, 30, 6, 10, 100), sample(5, false, 999, std::nullopt, 7, 0)};
  const auto r = summarize_latencies(samples, c, 500, 3);
  EXPECT_EQ(r.configured_concurrency, 1u);
  EXPECT_EQ(r.warmup_requests, 1u);
  EXPECT_EQ(r.successful_requests, 4u);
  EXPECT_EQ(r.failed_requests, 1u);
  EXPECT_DOUBLE_EQ(r.latency_ms_avg, 25.0);
  EXPECT_EQ(r.latency_ms_p50, 30u);
  EXPECT_EQ(r.latency_ms_p95, 40u);
  // Averaged over the three samples that have a first token, (4 + 2 + 6) / 3; the success without
  // one is left out rather than counted as 0.
  EXPECT_EQ(r.first_token_ms_avg, 4.0);
  EXPECT_EQ(r.first_token_ms_p50, 4u);
  EXPECT_EQ(r.total_input_bytes, 47u);
  EXPECT_EQ(r.total_output_bytes, 400u);
  EXPECT_EQ(r.total_prompt_tokens_est, 12u);
  EXPECT_EQ(r.total_completion_tokens_est, 20u);
  // The rate counts successes alone: 4 in 500 ms make 8 per second, where all five would make 10.
  EXPECT_DOUBLE_EQ(r.qps, 8.0);
  EXPECT_EQ(r.peak_in_flight, 3u);
  for (std::size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i].seq, i + 1);

  // No samples and no elapsed time must not end in a division by zero: the rate and latencies are
  // 0, while the first-token figures are absent.
  const auto empty = summarize_latencies({}, config_of(2, 0, 0), 0, 0);
  EXPECT_EQ(empty.successful_requests, 0u);
  EXPECT_EQ(empty.qps, 0.0);
  EXPECT_EQ(empty.latency_ms_avg, 0.0);
  EXPECT_EQ(empty.latency_ms_p99, 0u);
  EXPECT_FALSE(empty.first_token_ms_avg);
  EXPECT_FALSE(empty.first_token_ms_p50);
}

// Every request of the first wave waits until all of them are in flight: the
// run can only finish when each has a thread of its own.
TEST(ChatLoadRun, ConcurrencySixteenHasSixteenInFlightAndOrderedEvents) {
  constexpr std::uint64_t kLimit = 16;
  std::latch first_wave(kLimit);
  std::atomic<std::uint64_t> started{0};
  std::mutex mu;
  std::set<std::string> contents;
  const ChatRequestRunner runner = [&](const IpcChatInput& input, bool stream) {
    EXPECT_TRUE(stream);
    {
      // Several threads call the runner at once, so the set needs the lock. It is released before
      // the latch below; held there, it would keep the other threads from arriving.
      const std::lock_guard lock(mu);
      contents.insert(input.messages.at(0).content);
    }
    const std::string& content = input.messages.at(0).content;
    // Warm-ups stay away from the latch: it is sized for 16 measured requests, and a warm-up
    // waiting there could hold back the very requests it waits for.
    const bool warmup = content == "hi [seq=0]" || content == "hi [seq=1]";
    // fetch_add gives the count before this request, so 0 to 15 wait and the other 24 go straight
    // on. Without the bound the latch would be counted down past zero, which the standard does not
    // allow.
    if (!warmup && started.fetch_add(1) < kLimit) first_wave.arrive_and_wait();
    // Seq 7 is the sixth measured request, hence index 5 in the samples below. The exception must
    // become one failed sample and leave the other 39 alone.
    if (content == "hi [seq=7]") throw std::runtime_error("lost");
    return ChatRequestOutcome::success(3, 1);
  };
  std::vector<PerfLoadProgress> events;
  // The vector has no lock, so this relies on run_chat_load handing out progress one event at a
  // time.
  const auto report = run_chat_load(config_of(kLimit, 40, 2), runner, [&](const PerfLoadProgress& p) {
    events.push_back(p);
  });
  EXPECT_EQ(report.peak_in_flight, kLimit);
  EXPECT_EQ(report.successful_requests, 39u);
  EXPECT_EQ(report.failed_requests, 1u);
  EXPECT_NE(report.samples.at(5).error.value_or("").find("lost"), std::string::npos);
  EXPECT_EQ(contents.size(), 42u);  // two warm-ups and forty measured, each its own seq
  ASSERT_EQ(events.size(), 42u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool warmup = i < 2;
    EXPECT_EQ(events[i].phase, warmup ? "warmup" : "measure");
    // The phase counter starts again with the measured phase: the event at index 2 is 1 of its
    // phase but 3 of 42 overall.
    EXPECT_EQ(events[i].phase_current, warmup ? i + 1 : i - 1);
    EXPECT_EQ(events[i].overall_current, i + 1);
    EXPECT_EQ(events[i].overall_total, 42u);
    EXPECT_EQ(events[i].sample.has_value(), !warmup);
  }
  EXPECT_FALSE(perf_load_progress_json(events[0]).contains("sample"));
  EXPECT_EQ(perf_load_progress_json(events[2])["sample"]["ok"].is_boolean(), true);
}

TEST(ChatLoadRun, ZeroConcurrencyRunsOneAtATime) {
  std::atomic<int> in_flight{0}, most{0};
  const ChatRequestRunner runner = [&](const IpcChatInput&, bool) {
    most = std::max(most.load(), ++in_flight);
    --in_flight;
    return ChatRequestOutcome::success(0);
  };
  const auto report = run_chat_load(config_of(0, 6, 0), runner, {});
  EXPECT_EQ(report.configured_concurrency, 1u);
  EXPECT_EQ(report.peak_in_flight, 1u);
  EXPECT_EQ(most.load(), 1);
}

TEST(PerfCommands, SimulatedRunReportsItsWaitsAndEvents) {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  const WindowEventEmitter app = [&](std::string_view name, const nlohmann::json& payload) {
    events.emplace_back(std::string(name), payload);
  };
  auto config = config_json(2, 3, 1);
  config["useStream"] = false;
  // Each request waits at least 20 + 2 × 5 = 30 ms. The time checks below are lower bounds because
  // a sleep may run over.
  const nlohmann::json simulated = {{"ttftMs", 20}, {"perChunkMs", 5}, {"chunks", 2}, {"outputBytes", 77}};
  auto r = run_perf_chat_load_simulated(config, simulated, &app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)["successfulRequests"], 3);
  // Three measured requests of 77 bytes each; the warm-up adds a progress event but no bytes.
  EXPECT_EQ((*r)["totalOutputBytes"], 231);
  EXPECT_EQ((*r)["useStream"], false);
  for (const auto& s : (*r)["samples"]) {
    EXPECT_GE(s["firstTokenMs"].get<std::uint64_t>(), 20u);
    EXPECT_GE(s["latencyMs"].get<std::uint64_t>(), s["firstTokenMs"].get<std::uint64_t>() + 10);
    EXPECT_TRUE(s["promptTokensEst"].is_null());
  }
  ASSERT_EQ(events.size(), 4u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "perf-load-progress");
  EXPECT_EQ(events[0].second["phase"], "warmup");
  EXPECT_EQ(events[3].second["overallCurrent"], 4);

  auto bad = run_perf_chat_load_simulated(config, {{"ttftMs", 1}}, &app);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(events.size(), 4u);  // nothing ran
  config["concurrency"] = 65;
  EXPECT_FALSE(run_perf_chat_load(config, &app).ok());
}

// The simulated backend's waits are bounded like the other arguments: a call
// that would wait past them is refused before anything runs.
TEST(PerfCommands, SimulatedWaitsAreBoundedThroughTheDispatcher) {
  const nlohmann::json config = config_json(1, 1, 0);
  struct Case {
    nlohmann::json simulated;
    const char* refusal;  // nullptr: the run goes ahead
  };
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  // The fifth row passes each single bound, yet 60000 + 10 × 60000 = 660000 ms is over the total.
  // The last row waits 10000 × 0 ms, and its huge byte count is accepted because it costs no time.
  const Case cases[] = {
      {{{"ttftMs", kU64Max}, {"perChunkMs", 0}, {"chunks", 0}, {"outputBytes", 1}}, "`ttftMs` must be at most 60000"},
      {{{"ttftMs", 0}, {"perChunkMs", kU64Max}, {"chunks", 1}, {"outputBytes", 1}},
       "`perChunkMs` must be at most 60000"},
      {{{"ttftMs", 0}, {"perChunkMs", 0}, {"chunks", 10001}, {"outputBytes", 1}}, "`chunks` must be at most 10000"},
      {{{"ttftMs", 60001}, {"perChunkMs", 0}, {"chunks", 0}, {"outputBytes", 1}}, "`ttftMs` must be at most 60000"},
      {{{"ttftMs", 60000}, {"perChunkMs", 60000}, {"chunks", 10}, {"outputBytes", 1}},
       "ttftMs + chunks × perChunkMs must be at most 600000"},
      {{{"ttftMs", 0}, {"perChunkMs", 0}, {"chunks", 10000}, {"outputBytes", kU64Max}}, nullptr},
  };
  test::DispatchHarness harness;
  for (const Case& c : cases) {
    const test::Answer answer =
        harness.call("run_perf_chat_load_simulated", {{"config", config}, {"simulated", c.simulated}});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value["successfulRequests"], 1) << c.simulated;
      continue;
    }
    ASSERT_FALSE(answer.ok) << c.simulated << " -> " << answer.value;
    ASSERT_TRUE(answer.value.is_string()) << answer.value;
    EXPECT_NE(answer.value.get<std::string>().find(c.refusal), std::string::npos) << answer.value;
  }
}

}  // namespace
}  // namespace norvix
