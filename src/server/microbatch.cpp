#include "server/microbatch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/blocking_pool.h"
#include "base/env.h"
#include "base/text.h"
#include "base/tokens.h"
#include "inference/chat_router.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"
#include "server/admission.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using ChatOutcome = Result<BackendChatReply, std::string>;
// The payload is optional because a closed channel completes with an empty one.
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ChatOutcome>)>;

constexpr std::size_t kDefaultMaxSize = 4;
constexpr std::uint64_t kDefaultWaitMs = 20;

// What a caller and its job share. The caller leaves when its wait ends
// without the result (a client that went away, its wall clock): a job not
// yet started is then dropped by the dispatcher, having let go of what it
// held at once; a started one stops its row (its cancellation). A row of a
// batch lets go of what it held at once too: the batch's end in the worker
// is no work of its caller's. A batch of one runs as a lone chat does, and
// holds its caller's admission until its exchange has ended. A job that is
// answered lets go of what it held before the answer goes out.
struct Departure {
  explicit Departure(std::shared_ptr<void> h) : held(std::move(h)) {}

  // The departures of the batch a job runs in: the batch is cancelled once all its callers left.
  struct OfBatch {
    explicit OfBatch(std::size_t n) : staying(n) {}
    std::atomic<std::size_t> staying;
    const std::shared_ptr<std::atomic<bool>> all_left = std::make_shared<std::atomic<bool>>(false);
    void one_left() {
      if (staying.fetch_sub(1) == 1) all_left->store(true);
    }
  };

  // The caller's side, once.
  void leave() {
    std::shared_ptr<void> released;  // let go outside the lock
    std::lock_guard lock(mu);
    if (left) return;
    left = true;
    cancelled->store(true);
    if (!started || batch) released = std::move(held);
    if (batch) batch->one_left();
  }
  // The job has ended and its answer is about to go out: what it held goes
  // back first, so a caller who has its answer holds nothing more.
  void finish() {
    std::shared_ptr<void> released;  // let go outside the lock
    std::lock_guard lock(mu);
    released = std::move(held);
  }
  // The dispatcher's side: false when the caller already left.
  bool start() {
    std::lock_guard lock(mu);
    started = !left;
    return started;
  }
  void join(const std::shared_ptr<OfBatch>& b) {
    std::shared_ptr<void> released;  // let go outside the lock
    std::lock_guard lock(mu);
    batch = b;
    if (left) {
      released = std::move(held);
      b->one_left();
    }
  }

  // Set when the caller left; the job's exchange watches it.
  const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex mu;
  bool left = false;     // guarded by mu
  bool started = false;  // guarded by mu
  // What the job keeps until it ends: the caller's admission. Guarded by mu.
  std::shared_ptr<void> held;
  std::shared_ptr<OfBatch> batch;  // guarded by mu
};

// One submitted request. The reply channel holds one result; a job dropped
// without a result closes it, so its caller learns at once instead of
// waiting out its time-out.
struct Job {
  BackendChatRequest request;
  std::uint32_t prompt_tokens = 0;
  std::string batch_key;
  std::shared_ptr<ReplyChannel> reply;
  Clock::time_point deadline;  // its caller's wall clock
  std::shared_ptr<Departure> departure;
  bool replied = false;

  Job(BackendChatRequest r, std::uint32_t p, std::string k, std::shared_ptr<ReplyChannel> ch, Clock::time_point d,
      std::shared_ptr<Departure> dep)
      : request(std::move(r)),
        prompt_tokens(p),
        batch_key(std::move(k)),
        reply(std::move(ch)),
        deadline(d),
        departure(std::move(dep)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!replied) reply->close();
  }

  // Never blocks: the channel buffers the one result; a caller that gave up
  // simply never reads it.
  void send(ChatOutcome outcome) {
    departure->finish();
    replied = true;
    reply->try_send(boost::system::error_code{}, std::optional<ChatOutcome>(std::move(outcome)));
  }
};

using JobPtr = std::unique_ptr<Job>;
using JobQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, JobPtr)>;

// The dispatcher: one coroutine on a strand of the long pool, which outlives every
// connection that submits to it. It is one exchange of the worker-exchange
// owner, whose stop closes its queue: the dispatcher then ends after the
// batch it runs (whose exchange the stop cancelled), and leaves the owner.
// Never destroyed: a submitter may still reach its closed queue.
struct Dispatcher {
  JobQueue queue{long_pool().get_executor(), std::numeric_limits<std::size_t>::max()};
  ExchangeLease lease;
};

// The worker's own counts where it reported them, else the job's estimates.
ChatOutcome reply_for(const Job& job, ResidentBatchResult result) {
  auto reply = reply_with_report(std::move(result.text), result.report);
  if (reply.prompt_tokens == 0) reply.prompt_tokens = job.prompt_tokens;
  return reply;
}

// The dispatcher's receive, on the dispatcher's strand. A job already queued
// is taken at once. Otherwise one receive of the queue is left pending, and it
// is never cancelled (a cancelled receive can leave this version of the
// channel refusing later sends): the wait for it until a deadline is a timer
// its completion cancels, and a job that completes it after that deadline is
// held for the next wait. The completion runs on the same strand, so it and
// the waits never run at once.
class Inbox {
 public:
  explicit Inbox(JobQueue& queue, const asio::any_io_executor& strand)
      : queue_(queue), state_(std::make_shared<State>(strand)) {}

  // The next job, or nullptr when `deadline` came first or the queue closed.
  asio::awaitable<JobPtr> receive_until(Clock::time_point deadline) {
    auto& s = *state_;
    bool yielded = false;
    for (;;) {
      if (s.job) co_return std::move(s.job);
      if (s.closed) co_return nullptr;
      if (!s.pending) {
        const bool received = queue_.try_receive([&](boost::system::error_code ec, JobPtr job) {
          if (ec) {
            s.closed = true;
          } else {
            s.job = std::move(job);
          }
        });
        if (received) continue;
        if (!queue_.is_open()) co_return nullptr;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        // A pending receive may have completed just now: its completion is
        // queued on the strand and runs before this coroutine goes on.
        if (!s.pending || yielded) co_return nullptr;
        yielded = true;
        co_await asio::post(s.bell.get_executor(), asio::use_awaitable);
        continue;
      }
      if (!s.pending) arm();
      // A far deadline wakes now and then, so no distant time point reaches
      // the clock's arithmetic.
      s.bell.expires_at(std::min(deadline, now + std::chrono::hours(1)));
      co_await s.bell.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& strand) : bell(strand) {}
    asio::steady_timer bell;  // on the strand
    JobPtr job;               // a job the pending receive took after its wait ended
    bool pending = false;
    bool closed = false;
  };

  void arm() {
    state_->pending = true;
    queue_.async_receive(asio::bind_executor(state_->bell.get_executor(),
                                             [state = state_](boost::system::error_code ec, JobPtr job) {
                                               state->pending = false;
                                               if (ec) {
                                                 state->closed = true;
                                               } else {
                                                 state->job = std::move(job);
                                               }
                                               state->bell.cancel();
                                             }));
  }

  JobQueue& queue_;
  // Shared with the pending receive, which may complete after the dispatcher ended.
  std::shared_ptr<State> state_;
};

// Runs a batch of one exactly as the legacy backend's chat does, until its
// caller leaves (its wall clock included): that cancels the chat, which ends
// its worker exchange within kCancelCheck. The dispatcher goes on once the
// exchange has ended, never beside it.
asio::awaitable<void> run_single(Job& job) {
  legacy_concurrency_stats().legacy_microbatch_single_rows.fetch_add(1, std::memory_order_relaxed);
  IpcChatInput input = ipc_input_from(job.request);
  input.cancelled = job.departure->cancelled;
  input.report = std::make_shared<IpcReportCell>();
  auto answer = co_await run_long([&input] { return generate_chat(input); });
  if (caller_gone(input.cancelled)) co_return;  // nobody reads it
  if (!answer.ok()) {
    job.send(Err{std::move(answer).error()});
    co_return;
  }
  auto reply = reply_with_report(std::move(answer).value(), input.report->get());
  if (reply.prompt_tokens == 0) reply.prompt_tokens = job.prompt_tokens;
  job.send(std::move(reply));
}

ResidentBatchRequest batch_request_for(const std::vector<JobPtr>& batch) {
  const auto& first = batch.front()->request;
  ResidentBatchRequest request;
  request.options = first.options;
  request.model_path = first.model_path;
  request.model_id = first.model_id;
  // Every job of the batch was accepted before the program's stop began, or
  // it would not have been submitted: the first one's ticket stands for all.
  request.work = first.work;
  auto departures = std::make_shared<Departure::OfBatch>(batch.size());
  request.cancelled = departures->all_left;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& r = batch[i]->request;
    batch[i]->departure->join(departures);
    request.items.push_back(
        {std::to_string(i), r.messages, r.max_tokens, r.options.temperature, r.options.top_p, batch[i]->departure->cancelled});
    // The worker answers every row at once: the exchange runs while any caller may still wait.
    request.deadline = std::max(request.deadline.value_or(batch[i]->deadline), batch[i]->deadline);
  }
  return request;
}

// Starts (or reloads) the resident worker for the first job's model, then
// sends one batch_generate line. The worker layer holds the slot for the
// exchange, checks the reply and does the failure accounting. Both waits for
// the slot last while any of the batch's callers may still wait, and end
// once all of them left; a row whose caller left stops in the worker.
Result<std::vector<ResidentBatchResult>, std::string> exchange_batch(const ResidentBatchRequest& request) {
  if (!request.model_path || trim(*request.model_path).empty()) return Err(std::string("worker: missing model path"));
  const std::string path(trim(*request.model_path));
  // The batch's claim on the model's files for its whole exchange: a model
  // unloaded under it answers so, whatever the exchange met meanwhile.
  SlotWait wait{request.deadline, request.cancelled};
  wait.want = std::make_shared<const ResidentWant>(canonical_model_path(path));
  auto ensured = ensure_resident_worker(path, wait);
  if (!ensured.ok()) return Err(ensured.error());
  auto reply = resident_batch_generate(request);
  if (!reply.ok() && wait.want->unloaded()) return Err(std::string(kModelNoLongerLoaded));
  if (!reply.ok()) return Err(reply.error());
  return std::move(reply->results);
}

asio::awaitable<void> run_batch(std::vector<JobPtr>& batch) {
  auto request = batch_request_for(batch);
  auto results = co_await run_long([&request] { return exchange_batch(request); });
  if (results.ok() && results->size() != batch.size())
    results = Err(std::string("worker_batch|rows length mismatch"));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (caller_gone(batch[i]->departure->cancelled)) continue;  // nobody reads it
    if (!results.ok())
      batch[i]->send(Err{results.error()});
    else
      batch[i]->send(reply_for(*batch[i], std::move((*results)[i])));
  }
}

// Collects one batch: `first`, then jobs with the same key until the batch is
// full or the window closes. A job with another key is handed back in `carry`.
// The window holds also when the worker is idle: requests a client sends
// together reach the server a little apart, and one that went alone would
// hold the others for a whole answer.
asio::awaitable<std::vector<JobPtr>> collect_batch(Inbox& inbox, JobPtr first, JobPtr& carry) {
  const std::size_t max_size = legacy_microbatch_max_size();
  const auto deadline = Clock::now() + legacy_microbatch_wait();
  std::vector<JobPtr> batch;
  batch.push_back(std::move(first));
  const std::string key = batch.front()->batch_key;
  while (batch.size() < max_size) {
    auto next = co_await inbox.receive_until(deadline);
    if (!next) break;
    if (next->batch_key != key) {
      carry = std::move(next);
      break;
    }
    if (!next->departure->start()) continue;  // its caller left: it leaves the queue
    batch.push_back(std::move(next));
  }
  co_return batch;
}

// Runs on a strand (Inbox).
asio::awaitable<void> legacy_microbatch_dispatcher(JobQueue& queue) {
  Inbox inbox(queue, co_await asio::this_coro::executor);
  JobPtr carry;
  for (;;) {
    JobPtr first = std::move(carry);
    if (!first) first = co_await inbox.receive_until(Clock::time_point::max());
    if (!first) co_return;  // closed and empty
    if (!first->departure->start()) continue;  // its caller left: it leaves the queue
    auto batch = co_await collect_batch(inbox, std::move(first), carry);
    auto& stats = legacy_concurrency_stats();
    stats.legacy_microbatch_batches.fetch_add(1, std::memory_order_relaxed);
    stats.legacy_microbatch_rows_total.fetch_add(batch.size(), std::memory_order_relaxed);
    try {
      if (batch.size() == 1)
        co_await run_single(*batch.front());
      else
        co_await run_batch(batch);
    } catch (const std::exception&) {
      // Jobs left without a result close their channels on destruction;
      // the dispatcher itself keeps running.
    }
  }
}

constinit std::mutex g_dispatcher_mu;
constinit Dispatcher* g_dispatcher = nullptr;  // guarded by g_dispatcher_mu

// Started with the first submission, and again with the first after a stop
// of worker exchanges that was taken back, under that submission's ticket;
// while exchanges are stopped the last one answers, its queue closed.
Dispatcher& dispatcher(const WorkTicket& work) {
  std::lock_guard lock(g_dispatcher_mu);
  if (g_dispatcher != nullptr && (g_dispatcher->queue.is_open() || worker_exchanges_stopped())) return *g_dispatcher;
  auto* d = new Dispatcher();
  d->lease = enter_worker_exchange(work, {}, [d] { d->queue.close(); });
  if (d->lease) {
    asio::co_spawn(asio::make_strand(long_pool()), legacy_microbatch_dispatcher(d->queue),
                   [d](const std::exception_ptr&) { d->lease.release(); });
  } else {
    d->queue.close();
  }
  g_dispatcher = d;  // one that ran before stays: its submitters may still reach it
  return *d;
}

// A setting read as it stands (not trimmed); nullopt when unset, not UTF-8 or unparsable.
std::optional<std::uint64_t> env_u64_untrimmed(std::string_view name) {
  auto value = read_env(name);
  if (!value) return std::nullopt;
  return parse_u64(*value);
}

}  // namespace

bool legacy_microbatch_enabled() {
  auto value = read_env("VESMAR_LEGACY_NONSTREAM_MICROBATCH");
  if (!value) return true;
  return !(*value == "0" || ascii_lower(*value) == "false");
}

std::size_t legacy_microbatch_max_size() {
  const auto v = env_u64_untrimmed("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE").value_or(kDefaultMaxSize);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, 2, 16));
}

std::chrono::milliseconds legacy_microbatch_wait() {
  const auto v = env_u64_untrimmed("VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS").value_or(kDefaultWaitMs);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(v, 1, 100));
}

bool qualifies_for_microbatch(const BackendChatRequest& request) {
  const auto& o = request.options;
  return legacy_microbatch_enabled() && !request.vision && resident_worker_enabled() &&
         resident_worker_script_exists() && request.model_path && !trim(*request.model_path).empty() &&
         !request.messages.empty() && (!o.stop || o.stop->empty()) && (!o.logit_bias || o.logit_bias->empty()) &&
         !o.frequency_penalty && !o.presence_penalty;
}

std::string microbatch_key(const BackendChatRequest& request) {
  std::string key(request.model_path ? trim(*request.model_path) : std::string_view{});
  key += '|';
  key += request.model_id.value_or(std::string{});
  return key;
}

asio::awaitable<Result<BackendChatReply, std::string>> submit_legacy_microbatch(BackendChatRequest request,
                                                                                std::uint32_t prompt_tokens,
                                                                                Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto& home = dispatcher(request.work);
  // The reply channel lives on the dispatcher's executor, which outlasts the
  // caller's: the job may be destroyed after the caller and its context are gone.
  auto reply = std::make_shared<ReplyChannel>(long_pool().get_executor(), 1);
  std::string key = microbatch_key(request);
  auto departure = std::make_shared<Departure>(request.held);
  request.held.reset();
  auto job = std::make_unique<Job>(std::move(request), prompt_tokens, std::move(key), reply, deadline, departure);
  if (!home.queue.try_send(boost::system::error_code{}, std::move(job)))
    co_return Err{std::string("legacy microbatch dispatcher stopped")};
  // However this wait ends without the result (its time-out, or the caller's
  // coroutine cancelled or destroyed), the caller has left.
  struct Leaving {
    Departure& d;
    bool answered = false;
    ~Leaving() {
      if (!answered) d.leave();
    }
  } leaving{*departure};

  asio::steady_timer timer(ex, deadline);
  auto first = co_await (reply->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return Err{std::string("legacy microbatch result timeout")};
  auto [ec, outcome] = std::get<0>(std::move(first));
  if (ec || !outcome) co_return Err{std::string("legacy microbatch channel closed")};
  leaving.answered = true;
  co_return std::move(*outcome);
}

}  // namespace norvix
