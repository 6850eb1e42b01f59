// What the desktop chat commands add over the layers they call.
//
//  - chat_completion_stream (limits, logs, usage turn, channel forwarding)
//    against generate_chat_stream called directly with the same input, on the
//    resident worker with the never-ending tiny model and a 256-token budget:
//    tokens per second and time to the first piece, ratio per round.
//  - save_chat_session of 200 messages (update or insert the session, delete
//    the old messages, insert the new ones, one transaction) against one
//    prepared-insert transaction of the same 200 rows.
//
// Rounds alternate the two sides; figures are min / median / max.
// Usage: bench_commands [chat rounds] [save rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../spread.h"
#include "analytics/usage_analytics.h"
#include "base/tokens.h"
#include "bench_python.h"
#include "commands/chat_commands.h"
#include "commands/chat_sessions.h"
#include "engine/model_load.h"
#include "inference/chat_router.h"
#include "inference/resident_worker.h"
#include "storage/app_store.h"
#include "storage/sqlite_db.h"

namespace {

using namespace norvix;
using Clock = std::chrono::steady_clock;

// Both sides get this budget, and as the model never ends by itself, each stream runs to it, which
// keeps the two token rates comparable.
constexpr std::uint32_t kMaxTokens = 256;
constexpr int kMessages = 200;

// The rate covers the whole call, the wait for the first piece included, so a slow start lowers
// tokens_per_second as well as raising first_piece_ms.
struct StreamFigures {
  double tokens_per_second = 0;
  double first_piece_ms = 0;
};

// Times one stream from the call to its end; `run` gets a callback to call
// on each piece of text.
template <class Run>
std::optional<StreamFigures> time_stream(Run run) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> first;
  std::string text;
  // The callback holds references to first and text, so run must be synchronous and not call it
  // after returning.
  const bool ok = run([&](const std::string& piece) {
    if (!first) first = Clock::now();
    text += piece;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A stream that succeeds without any text counts as failed too, since it has no first-piece time
  // to report.
  if (!ok || !first) return std::nullopt;
  // The count is an estimate from the joined text, not a figure from the worker. Both sides use
  // the same estimate, so its error largely cancels in the ratio. An estimate of 256 over 0.5 s
  // gives 512 tokens per second.
  return StreamFigures{estimate_tokens(text) / seconds,
                       std::chrono::duration<double, std::milli>(*first - start).count()};
}

// Sends the same prompt, model id and budget as direct_router; a change to one must be made in the
// other, or the ratio no longer measures the command layer alone.
std::optional<StreamFigures> through_command(UsageAnalyticsState& usage, const ModelCommandContext& models) {
  return time_stream([&](auto&& on_piece) {
    commands::ChatRequest request;
    request.messages = {{"user", "say the words", std::nullopt}};
    request.model_id = "bench/endless";
    request.max_tokens_override = kMaxTokens;
    const commands::ChannelSender channel = [&](nlohmann::ordered_json event) {
      // Events without a delta carry no text and are passed over, so they cannot set the
      // first-piece time. A delta that is not a string would make get throw.
      if (auto delta = event.find("delta"); delta != event.end()) on_piece(delta->get<std::string>());
    };
    return commands::chat_completion_stream(usage, models, std::move(request), channel).ok();
  });
}

// The model path is handed over in the input here, so this side does not depend on a
// ModelCommandContext.
std::optional<StreamFigures> direct_router(const std::string& model) {
  return time_stream([&](auto&& on_piece) {
    IpcChatInput input;
    input.messages = {{"user", "say the words", std::nullopt}};
    input.model_path = model;
    input.model_id = "bench/endless";
    input.max_tokens = kMaxTokens;
    return generate_chat_stream(input, [&](const ChatStreamEvent& e) {
             if (e.delta) on_piece(*e.delta);
             return true;
           }).ok();
  });
}

// Roles alternate from user at index 0. Each content is a little over 200 characters: message 0
// has 10 characters of prefix and 200 of filler, 210 in all.
nlohmann::json session_messages() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < kMessages; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", "message " + std::to_string(i) + " " + std::string(200, 'x')},
                        {"timestamp", 1700000000000 + i}});
  }
  return messages;
}

// The same 200 rows with one prepared statement in one transaction.
bool bare_insert(AppStore& store, const std::string& session_id, const nlohmann::json& messages) {
  // An error returned at any step leaves the lambda before commit, so success means that all rows
  // were written.
  auto done = store.with_db([&](SqliteDb& db) -> Status<> {
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate, "bench tx");
    if (!tx) return Err(std::move(tx).error());
    // Prepared once outside the loop, so the SQL is parsed a single time for all rows.
    auto insert = Statement::prepare(
        db, "INSERT INTO chat_messages (session_id, sort_order, message_json) VALUES (?1, ?2, ?3)", "bench insert");
    if (!insert) return Err(std::move(insert).error());
    std::int64_t order = 0;
    for (const nlohmann::json& message : messages) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // comes before the binds. On the first pass it changes nothing.
      insert->reset();
      // A named local, because the third bind takes a view of it and the bytes must stay valid
      // until the row has run.
      const std::string text = message.dump();
      // The braced list makes all three binds, left to right, before the first result is checked.
      // The order++ in it numbers the rows 0 to 199.
      for (auto bound : {insert->bind(1, std::string_view(session_id), "bench insert"),
                         insert->bind(2, order++, "bench insert"), insert->bind(3, std::string_view(text), "bench insert")}) {
        if (!bound) return bound;
      }
      if (auto ran = insert->run("bench insert"); !ran) return ran;
    }
    return tx->commit("bench commit");
  });
  return done.ok();
}

// The result of f is dropped, so callers pass success out through a captured variable.
template <class F>
double ms_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int bench_chat(int rounds, UsageAnalyticsState& usage) {
  const std::string model = bench::endless_model();
  // These are set before the worker is started below. The final 1 replaces values already in the
  // environment, so the caller's shell cannot change which model or script is measured.
  setenv("VESMAR_PYTHON", bench::venv_python().c_str(), 1);
  setenv("VESMAR_MLX_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_chat.py").c_str(), 1);
  setenv("VESMAR_MODEL_PATH", model.c_str(), 1);
  setenv("HF_HUB_OFFLINE", "1", 1);
  set_resident_worker_switch(true);
  if (!ensure_resident_worker(model, SlotWait{std::chrono::steady_clock::now() + std::chrono::minutes(5), nullptr}).ok()) {
    std::fprintf(stderr, "resident worker did not start\n");
    return 1;
  }
  ModelCommandContext models;  // no engine: the path comes from VESMAR_MODEL_PATH
  std::vector<double> command_tps, direct_tps, command_first, direct_first, tps_ratio, first_ratio;
  (void)direct_router(model);  // warm the worker's first generation
  for (int r = 0; r < rounds; ++r) {
    const auto command = through_command(usage, models);
    const auto direct = direct_router(model);
    if (!command || !direct) {
      std::fprintf(stderr, "a stream failed\n");
      return 1;
    }
    command_tps.push_back(command->tokens_per_second);
    direct_tps.push_back(direct->tokens_per_second);
    command_first.push_back(command->first_piece_ms);
    direct_first.push_back(direct->first_piece_ms);
    // The two ratios read in opposite directions: 95 against 100 tokens per second gives 0.95, a
    // slower command, while 12 ms against 10 ms gives 1.2, also a slower command.
    tps_ratio.push_back(command->tokens_per_second / direct->tokens_per_second);
    first_ratio.push_back(command->first_piece_ms / direct->first_piece_ms);
  }
  std::printf("chat stream, %u tokens, %d rounds (resident worker, tiny model)\n", kMaxTokens, rounds);
  bench::print_spread("chat_completion_stream tokens/s", command_tps, "tok/s", 1);
  bench::print_spread("generate_chat_stream tokens/s", direct_tps, "tok/s", 1);
  bench::print_spread("ratio tokens/s (command / direct)", tps_ratio, "x", 3);
  bench::print_spread("chat_completion_stream first piece", command_first, "ms", 2);
  bench::print_spread("generate_chat_stream first piece", direct_first, "ms", 2);
  bench::print_spread("ratio first piece (command / direct)", first_ratio, "x", 3);
  shutdown_resident_worker();
  return 0;
}

int bench_save(int rounds, AppStore& store) {
  // Built once, outside the timed calls, so only the dump of each message counts towards the bare
  // side.
  const nlohmann::json messages = session_messages();
  std::vector<double> command_ms, bare_ms, ratios;
  // The bare rows go under a session of their own, emptied between rounds.
  if (!commands::save_chat_session(store, {"bare", "bench/model", std::nullopt, nlohmann::json::array()}, 1).ok()) {
    std::fprintf(stderr, "cannot create the bare session\n");
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    const std::string bare_id = "bare";
    bool ok = true;
    const double command = ms_of([&] {
      // The call stands left of && so that it runs whatever ok holds; the other order could skip
      // the work being timed. Round 0 creates the session, and later rounds replace its 200
      // messages.
      ok = commands::save_chat_session(store, {"session", "bench/model", "Bench", messages}, 1000 + r).ok() && ok;
    });
    const double bare = ms_of([&] { ok = bare_insert(store, bare_id, messages) && ok; });
    // Runs outside both timings. Without it the bare session would gain 200 rows a round,
    // repeating sort_order 0 to 199, and the insert would no longer start from an empty session.
    ok = store.with_db([](SqliteDb& db) { return db.exec("DELETE FROM chat_messages WHERE session_id = 'bare'", "bench"); })
             .ok() && ok;
    if (!ok) {
      std::fprintf(stderr, "a save failed\n");
      return 1;
    }
    command_ms.push_back(command);
    bare_ms.push_back(bare);
    ratios.push_back(command / bare);
  }
  std::printf("save of %d messages, %d rounds\n", kMessages, rounds);
  bench::print_spread("save_chat_session", command_ms, "ms", 3);
  bench::print_spread("one prepared-insert transaction", bare_ms, "ms", 3);
  bench::print_spread("ratio (command / bare)", ratios, "x", 3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int chat_rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int save_rounds = argc > 2 ? std::atoi(argv[2]) : 31;
  char tmpl[] = "/tmp/norvix-bench-XXXXXX";
  // mkdtemp writes the final name into tmpl, so the array must be writable and dir can be built
  // only afterwards.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir(tmpl);
  auto store = open_app_store(dir);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  UsageAnalyticsState usage(nullptr);
  // The save figures need no worker and come first; if they fail, the chat part is skipped and the
  // status becomes the exit code.
  int status = bench_save(save_rounds, **store);
  if (status == 0) status = bench_chat(chat_rounds, usage);
  std::filesystem::remove_all(dir);
  return status;
}
