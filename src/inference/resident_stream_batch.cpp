#include "inference/resident_stream_batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/text.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_settings.h"
#include "inference/resident_generation.h"
#include "inference/resident_owner.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"

namespace norvix {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Keeps the execution context of `io` (a connection's) running for as long as
// the copy lives: a server that stops while a stream or its session still has
// work to do (a worker start on the blocking pool, a line to route) keeps the
// context the work resumes into until the work is done.
namespace {
asio::any_io_executor hold_context(const asio::any_io_executor& io) {
  return asio::prefer(io, asio::execution::outstanding_work.tracked);
}
}  // namespace

// Shared by the session's reader (producer) and the stream (consumer).
struct StreamState {
  explicit StreamState(const asio::any_io_executor& io) : home(hold_context(io)), wake(io, 1) {}
  const asio::any_io_executor home;  // declared first: released after `wake`
  std::mutex mu;
  std::string pending;
  bool ended = false;
  bool keep_alive = false;
  bool cancel_sent = false;  // its consumer left and the worker was asked to end it
  std::optional<std::string> error;
  std::shared_ptr<IpcReportCell> report;
  Wake wake;

  void notify() { wake.try_send(boost::system::error_code{}); }
  void end(std::optional<std::string> e) {
    {
      std::lock_guard l(mu);
      if (ended) return;
      ended = true;
      error = std::move(e);
    }
    notify();
  }
};

struct StreamSession : std::enable_shared_from_this<StreamSession> {
  enum class Phase { Starting, Running, Closed };
  StreamSession(std::string path, const asio::any_io_executor& i, asio::any_io_executor b)
      : home(hold_context(i)), model_path(std::move(path)), strand(asio::make_strand(i)), blocking(std::move(b)) {}

  // The session is one exchange of the owner for as long as anything of it
  // exists; declared first, so it is released last.
  ExchangeLease lease;
  // The context of the strand stays up while the session exists; released
  // after everything made on it.
  const asio::any_io_executor home;
  const std::string model_path;  // canonical
  // The reader, the silence watch and the drain timers run here.
  const asio::strand<asio::any_io_executor> strand;
  const asio::any_io_executor blocking;
  // Touched on the strand only.
  std::unique_ptr<asio::steady_timer> silence;
  std::unordered_map<std::string, std::unique_ptr<asio::steady_timer>> drains;
  std::mutex mu;  // guards everything below; never held across an await
  Phase phase = Phase::Starting;
  std::unordered_map<std::string, std::shared_ptr<StreamState>> streams;
  std::vector<std::pair<std::string, std::string>> unsent;  // rid, line: joined while starting
  std::optional<ResidentSlotGuard> guard;
  ResidentWorker* worker = nullptr;
  std::uint64_t worker_id = 0;
  std::unique_ptr<asio::posix::stream_descriptor> out;
  std::atomic<std::uint64_t> lines_read{0};
  // Set while starting once every stream has left: nobody waits for the slot any more.
  const std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

namespace {

std::mutex g_mu;  // guards g_session; taken before a session's own lock
// Never destroyed: a session still referenced at exit keeps its descriptor.
std::shared_ptr<StreamSession>& g_session = *new std::shared_ptr<StreamSession>();
std::atomic<std::uint64_t> g_next_rid{1};

// Writes lines to the worker (under the session lock); the error text on failure.
std::optional<std::string> write_to_worker(StreamSession& s, const std::string& bytes) {
  const auto w = s.worker->child->write_all(bytes, ipc_connect_timeout());
  if (w.outcome == IoOutcome::Ok) return std::nullopt;
  if (w.outcome == IoOutcome::TimedOut) return std::string("ipc_connect_timeout|resident delta write timed out");
  return w.error;
}

// On the strand: nothing of a closed session keeps the io_context busy.
void stop_timers(StreamSession& s) {
  if (s.silence) s.silence->cancel();
  s.drains.clear();  // a destroyed timer completes its wait as aborted
}

// Ends the session with an error: every stream still on it gets the error,
// and a worker that was running is shut down before the slot is released.
void break_session(const std::shared_ptr<StreamSession>& s, const std::string& error) {
  std::unordered_map<std::string, std::shared_ptr<StreamState>> streams;
  bool had_worker = false;
  {
    std::lock_guard g(g_mu);
    std::lock_guard l(s->mu);
    if (s->phase == StreamSession::Phase::Closed) return;
    had_worker = s->phase == StreamSession::Phase::Running;
    s->phase = StreamSession::Phase::Closed;
    if (g_session == s) g_session.reset();
    streams.swap(s->streams);
    s->unsent.clear();
    // The reader ends by itself: the worker is shut down, its output ends.
  }
  // The program's stop is no failure of the worker.
  const bool stopping = error == kExchangesStopped;
  if (stopping) {
    NVX_LOG_INFO("mlx_resident", "resident stream batch stopped with the program");
  } else {
    NVX_LOG_WARN("mlx_resident", "resident stream batch broke: " + error);
  }
  for (auto& [rid, state] : streams) state->end(error);
  if (!had_worker) return;
  asio::post(s->strand, [s] { stop_timers(*s); });
  asio::post(s->blocking, [s, error, stopping] {
    if (s->guard) s->guard->shut_down_worker(error);
    s->guard.reset();
    if (!stopping) record_resident_worker_failure(false);
  });
}

// Releases the slot once the last stream has ended; false when streams remain.
bool close_if_idle(const std::shared_ptr<StreamSession>& s) {
  std::lock_guard g(g_mu);
  std::lock_guard l(s->mu);
  if (!s->streams.empty() || s->phase != StreamSession::Phase::Running) return false;
  s->phase = StreamSession::Phase::Closed;
  if (g_session == s) g_session.reset();
  boost::system::error_code ignored;
  s->out->close(ignored);
  s->guard.reset();
  stop_timers(*s);  // the caller is the reader, on the strand
  return true;
}

// A delta for the stream `rid`, if it is still registered.
void route_delta(StreamSession& s, std::string_view rid, std::string_view delta) {
  if (delta.empty()) return;
  std::shared_ptr<StreamState> state;
  {
    std::lock_guard l(s.mu);
    auto it = s.streams.find(std::string(rid));
    if (it == s.streams.end()) return;  // a late line of a stream already ended
    state = it->second;
  }
  {
    std::lock_guard l(state->mu);
    state->pending += delta;
  }
  state->notify();
}

// One answer line of the worker. False when the line breaks the protocol.
bool route_line(const std::shared_ptr<StreamSession>& s, std::string_view line, std::string& error) {
  // Most lines are deltas: they skip the JSON tree.
  if (auto quick = quick_tagged_delta(line)) {
    route_delta(*s, quick->rid, quick->delta);
    return true;
  }
  nlohmann::json parsed;
  try {
    parsed = parse_json_bounded(line);
  } catch (const std::exception& e) {
    error = "IPC JSON 行解析失败: " + std::string(e.what());
    return false;
  }
  if (!parsed.is_object() || !parsed.contains("rid") || !parsed["rid"].is_string()) {
    error = "worker_desync|untagged line in a streamed batch";
    return false;
  }
  std::shared_ptr<StreamState> state;
  {
    std::lock_guard l(s->mu);
    auto it = s->streams.find(parsed["rid"].get_ref<const std::string&>());
    if (it == s->streams.end()) return true;  // a late line of a stream already ended
    state = it->second;
  }
  const auto& rid = parsed["rid"].get_ref<const std::string&>();
  auto meaning = interpret_stream_line(parsed, state->report.get());
  if (meaning.kind == IpcStreamLine::Kind::Delta) {
    route_delta(*s, rid, meaning.delta);
    return true;
  }
  if (meaning.kind == IpcStreamLine::Kind::Ignored) return true;
  bool cancel_sent = false;
  {
    std::lock_guard l(state->mu);
    cancel_sent = state->cancel_sent;
  }
  // The terminal line of a stream whose cancel went out answers that cancel,
  // under the rule of every road: an error in place of the cancelled answer
  // shows a worker out of step, which is replaced.
  if (cancel_sent && cancel_answer_of(parsed, rid) != CancelAnswer::Answered) {
    error = "worker_desync|a cancelled request was answered with an error";
    return false;
  }
  {
    std::lock_guard l(s->mu);
    s->streams.erase(rid);
  }
  s->drains.erase(rid);  // on the strand
  const bool cancelled = parsed.contains("cancelled");
  if (meaning.kind == IpcStreamLine::Kind::Done) {
    if (!cancelled) reset_worker_error_streak();
    state->end(std::nullopt);
    return true;
  }
  count_vlm_error_code(meaning.code);
  auto failure = coded_error(meaning.code, meaning.message);
  if (!cancelled) {
    // Accounting may shut the worker down once the session has let go of the
    // slot, so it waits on the blocking pool, not here.
    asio::post(s->blocking, [id = s->worker_id, failure] { account_resident_failure(failure, true, id); });
  }
  state->end(std::move(failure));
  return true;
}

asio::awaitable<void> read_answers(std::shared_ptr<StreamSession> s) {
  std::string buffer;
  char chunk[16384];
  const std::size_t max_line = 64u * 1024u * 1024u;
  for (;;) {
    auto [ec, n] = co_await s->out->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted) break_session(s, "worker_desync|unexpected EOF before done");
      co_return;
    }
    buffer.append(chunk, n);
    std::size_t start = 0;
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      const auto line = trim(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      s->lines_read.fetch_add(1, std::memory_order_relaxed);
      std::string error;
      if (!route_line(s, line, error)) {
        break_session(s, error);
        co_return;
      }
    }
    buffer.erase(0, start);
    if (buffer.size() > max_line) {
      break_session(s, "line exceeds " + std::to_string(max_line) + " bytes");
      co_return;
    }
    if (close_if_idle(s)) co_return;
  }
}

// A worker silent for a whole read time-out while streams wait is broken.
asio::awaitable<void> watch_silence(std::shared_ptr<StreamSession> s) {
  std::uint64_t seen = s->lines_read.load();
  for (;;) {
    s->silence->expires_after(ipc_read_timeout());
    co_await s->silence->async_wait(asio::as_tuple(asio::use_awaitable));
    bool waiting = false;
    {
      std::lock_guard l(s->mu);
      if (s->phase == StreamSession::Phase::Closed) co_return;
      waiting = !s->streams.empty();
    }
    const auto now_seen = s->lines_read.load();
    if (waiting && now_seen == seen) {
      break_session(s, "ipc_read_timeout|resident stream read_line timed out");
      co_return;
    }
    seen = now_seen;
  }
}

// A starting session whose streams have all left closes; false when one
// joined meanwhile, which the session then waits for.
bool close_if_abandoned(const std::shared_ptr<StreamSession>& s) {
  std::lock_guard g(g_mu);
  std::lock_guard l(s->mu);
  if (!s->streams.empty() && !worker_exchanges_stopped()) {
    s->abandoned->store(false);
    return false;
  }
  s->phase = StreamSession::Phase::Closed;
  if (g_session == s) g_session.reset();
  return true;
}

// On the blocking pool: the slot in the session's turn with the model's
// worker (started there when another model's, or none, is in it), then the
// lines of every stream that joined meanwhile. The wait lasts while any
// stream waits for it; each stream's own wall clock ends it.
void start_session(const std::shared_ptr<StreamSession>& s) {
  const SlotWait wait{std::nullopt, s->abandoned};
  std::optional<ResidentSlotGuard> guard;
  while (!guard) {
    auto held = acquire_worker_for(s->model_path, std::nullopt, std::nullopt, wait);
    if (worker_exchanges_stopped()) {
      break_session(s, kExchangesStopped);
      return;
    }
    if (!held.ok() && held.error() != kCallerGone) {
      break_session(s, held.error());
      return;
    }
    if (held.ok()) guard.emplace(std::move(held->guard));
    if (!guard && close_if_abandoned(s)) return;
  }
  auto* worker = guard->worker();
  const auto fd = worker->child->stdout_fd_if_drained();
  if (!fd) {
    guard.reset();
    break_session(s, "worker: cannot watch its output");
    return;
  }
  const int own = ::dup(*fd);
  if (own < 0) {
    guard.reset();
    break_session(s, "worker: cannot watch its output");
    return;
  }
  std::optional<std::string> error;
  {
    std::lock_guard l(s->mu);
    s->guard.emplace(std::move(*guard));
    s->worker = worker;
    s->worker_id = worker->id;
    s->out = std::make_unique<asio::posix::stream_descriptor>(s->strand, own);
    s->phase = StreamSession::Phase::Running;
    std::string lines;
    for (auto& [rid, line] : s->unsent) lines += line;
    s->unsent.clear();
    if (!lines.empty()) error = write_to_worker(*s, lines);
  }
  if (error) {
    break_session(s, *error);
    return;
  }
  asio::post(s->strand, [s] {
    if (close_if_idle(s)) return;  // every stream left while it started
    s->silence = std::make_unique<asio::steady_timer>(s->strand);
    asio::co_spawn(s->strand, read_answers(s), asio::detached);
    asio::co_spawn(s->strand, watch_silence(s), asio::detached);
  });
}

// Sends the cancel line of a stream its consumer dropped; the stream stays
// registered until the worker's terminal line, at most kCancelAnswerBound.
void cancel_stream(const std::shared_ptr<StreamSession>& s, const std::string& rid) {
  std::optional<std::string> error;
  {
    std::lock_guard l(s->mu);
    if (!s->streams.contains(rid)) return;
    if (s->phase == StreamSession::Phase::Starting) {
      // Never sent: it simply leaves.
      s->streams.erase(rid);
      std::erase_if(s->unsent, [&](const auto& u) { return u.first == rid; });
      if (s->streams.empty()) s->abandoned->store(true);
      return;
    }
    if (s->phase != StreamSession::Phase::Running) return;
    {
      std::lock_guard sl(s->streams.at(rid)->mu);
      s->streams.at(rid)->cancel_sent = true;
    }
    nlohmann::json line = {{"op", "cancel"}, {"rid", rid}};
    error = write_to_worker(*s, line.dump() + "\n");
  }
  if (error) {
    break_session(s, *error);
    return;
  }
  asio::post(s->strand, [s, rid] {
    {
      std::lock_guard l(s->mu);
      if (s->phase != StreamSession::Phase::Running || !s->streams.contains(rid)) return;
    }
    const auto bound = std::min<Clock::duration>(kCancelAnswerBound, ipc_read_timeout());
    auto& timer = s->drains[rid];
    timer = std::make_unique<asio::steady_timer>(s->strand, bound);
    timer->async_wait([weak = std::weak_ptr<StreamSession>(s), rid](boost::system::error_code ec) {
      auto session = weak.lock();
      if (ec || !session) return;
      bool pending = false;
      {
        std::lock_guard l(session->mu);
        pending = session->phase == StreamSession::Phase::Running && session->streams.contains(rid);
      }
      if (pending) break_session(session, "worker_desync|a cancelled request was not answered in time");
    });
  });
}

std::optional<std::string> request_line(const IpcChatInput& input, const std::string& rid) {
  auto line = resident_generate_line(input, true);
  if (!line.ok()) return std::nullopt;
  (*line)["rid"] = rid;
  try {
    return line->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

struct BatchedStream::KeepAlive {
  explicit KeepAlive(const asio::any_io_executor& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed_for;
};

BatchedStream::BatchedStream(std::shared_ptr<StreamSession> session, std::shared_ptr<StreamState> state,
                             std::string rid)
    : session_(std::move(session)), state_(std::move(state)), rid_(std::move(rid)) {}

BatchedStream::~BatchedStream() {
  if (keep_alive_) keep_alive_->timer.cancel();
  bool ended = true;
  {
    std::lock_guard l(state_->mu);
    ended = state_->ended;
  }
  if (!ended && session_) cancel_stream(session_, rid_);
}

asio::awaitable<BatchedDeltas> BatchedStream::next(Clock::time_point keep_alive_at) {
  for (;;) {
    {
      std::lock_guard l(state_->mu);
      if (!state_->pending.empty() || state_->ended) {
        BatchedDeltas out;
        out.text = std::move(state_->pending);
        state_->pending.clear();
        out.ended = state_->ended;
        if (out.ended) out.error = state_->error;
        co_return out;
      }
      if (state_->keep_alive) {
        state_->keep_alive = false;
        co_return BatchedDeltas{{}, true, false, std::nullopt};
      }
    }
    if (!keep_alive_) keep_alive_ = std::make_unique<KeepAlive>(co_await asio::this_coro::executor);
    if (keep_alive_->armed_for != keep_alive_at) {
      keep_alive_->armed_for = keep_alive_at;
      keep_alive_->timer.expires_at(keep_alive_at);
      keep_alive_->timer.async_wait([state = state_](boost::system::error_code ec) {
        if (ec) return;
        {
          std::lock_guard l(state->mu);
          state->keep_alive = true;
        }
        state->notify();
      });
    }
    auto [ec] = co_await state_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    // Only a cancelled wait fails (the consumer's coroutine was cancelled).
    if (ec) throw boost::system::system_error(ec);
  }
}

bool batchable_stream(const IpcChatInput& input) {
  if (!resident_worker_enabled() || !resident_worker_script_exists()) return false;
  if (!input.model_path || trim(*input.model_path).empty()) return false;
  // Pictures ride only on a worker that loads its model for them; it runs them
  // beside the others.
  const auto has_files = [](const IpcChatMessage& m) { return m.files && !m.files->empty(); };
  if (std::ranges::any_of(input.messages, has_files) &&
      resident_load_profile(canonical_model_path(*input.model_path), std::nullopt) != "vlm")
    return false;
  auto line = resident_generate_line(input, true);
  if (!line.ok()) return false;
  for (const char* key : {"kv_bits", "max_kv_size", "mlx_random_seed"})
    if (!(*line)[key].is_null()) return false;
  return true;
}

std::unique_ptr<BatchedStream> open_batched_stream(const IpcChatInput& input, asio::any_io_executor io,
                                                   asio::any_io_executor blocking) {
  const auto rid = std::to_string(g_next_rid.fetch_add(1));
  auto state = std::make_shared<StreamState>(io);
  state->report = input.report ? input.report : std::make_shared<IpcReportCell>();
  const auto line = request_line(input, rid);
  if (!line) {
    state->end(std::string("resident stream: request line could not be written"));
    return std::make_unique<BatchedStream>(nullptr, std::move(state), rid);
  }
  const auto path = canonical_model_path(*input.model_path);
  std::shared_ptr<StreamSession> session;
  bool start = false;
  std::optional<std::string> error;
  {
    std::lock_guard g(g_mu);
    // Once the program stops no stream starts, not even on a running session.
    if (worker_exchanges_stopped()) {
      state->end(std::string(kExchangesStopped));
      return std::make_unique<BatchedStream>(nullptr, std::move(state), rid);
    }
    // Files unloaded since are served by no session, not even one still
    // running for them: it ends with the streams it has.
    if (files_unwanted(path)) {
      state->end(std::string(kModelNoLongerLoaded));
      return std::make_unique<BatchedStream>(nullptr, std::move(state), rid);
    }
    if (!g_session || g_session->model_path != path) {
      // A session for another model keeps running; this one starts once the
      // slot is free, as any other exchange would. None starts once the program stops.
      auto fresh = std::make_shared<StreamSession>(path, io, blocking);
      fresh->lease = enter_worker_exchange(input.work, {}, [weak = std::weak_ptr<StreamSession>(fresh)] {
        // Streams get their error first; then the wait for the slot ends.
        if (auto stopped = weak.lock()) {
          break_session(stopped, kExchangesStopped);
          stopped->abandoned->store(true);
        }
      });
      if (!fresh->lease) {
        state->end(std::string(kExchangesStopped));
        return std::make_unique<BatchedStream>(nullptr, std::move(state), rid);
      }
      g_session = std::move(fresh);
      start = true;
    }
    session = g_session;
    std::lock_guard l(session->mu);
    session->streams.emplace(rid, state);
    if (session->phase == StreamSession::Phase::Starting) {
      session->unsent.emplace_back(rid, *line);
    } else {
      error = write_to_worker(*session, *line);
    }
  }
  if (error) break_session(session, *error);
  if (start) asio::post(blocking, [session] { start_session(session); });
  return std::make_unique<BatchedStream>(std::move(session), std::move(state), rid);
}

std::size_t batched_stream_count() {
  std::lock_guard g(g_mu);
  if (!g_session) return 0;
  std::lock_guard l(g_session->mu);
  return g_session->streams.size();
}

}  // namespace norvix
