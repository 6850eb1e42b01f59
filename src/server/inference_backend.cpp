#include "server/inference_backend.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/blocking_pool.h"
#include "base/tokens.h"
#include "inference/chat_router.h"
#include "inference/resident_stream_batch.h"
#include "inference/mlx_runtime.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "server/official_backend.h"
#include "server/server_state.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using DeltaChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<TextDelta>)>;

// Shared between the consumer (a coroutine) and the producer (a pool thread).
// The consumer's context stays up while the pipe exists: a producer still
// running when the server has stopped and its consumer has gone (a worker
// exchange ending its child) drops the channel into a context that is there.
struct DeltaPipe {
  explicit DeltaPipe(const asio::any_io_executor& ex)
      : home(asio::prefer(ex, asio::execution::outstanding_work.tracked)), channel(ex, 256) {}
  const asio::any_io_executor home;  // declared first: released after the channel
  DeltaChannel channel;
  std::atomic<bool> consumer_gone{false};

  // Blocks the producer while the buffer is full; false once the consumer left.
  bool push(std::optional<TextDelta> item) {
    while (!consumer_gone.load()) {
      if (channel.try_send(boost::system::error_code{}, item)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

class BlockingDeltaStream final : public TextDeltaStream {
 public:
  BlockingDeltaStream(DeltaProducer producer, std::shared_ptr<std::atomic<bool>> cancelled)
      : producer_(std::move(producer)), cancelled_(std::move(cancelled)) {}
  ~BlockingDeltaStream() override {
    if (cancelled_) cancelled_->store(true);
    if (pipe_) {
      pipe_->consumer_gone.store(true);
      pipe_->channel.close();
    }
  }

  asio::awaitable<std::optional<TextDelta>> next() override {
    if (finished_) co_return std::nullopt;
    if (!pipe_) {
      pipe_ = std::make_shared<DeltaPipe>(co_await asio::this_coro::executor);
      asio::post(long_pool(), [pipe = pipe_, producer = std::move(producer_)] {
        producer([&pipe](TextDelta d) { return pipe->push(std::move(d)); });
        pipe->push(std::nullopt);
      });
    }
    auto item = co_await pipe_->channel.async_receive(asio::use_awaitable);
    if (!item || item->is_error) finished_ = true;
    co_return item;
  }

 private:
  DeltaProducer producer_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<DeltaPipe> pipe_;
  bool finished_ = false;
};

// Hands the worker's report to the route's usage cell at the end of a stream.
void hand_over_usage(const IpcReportCell& report_cell, const std::shared_ptr<StreamUsageCell>& usage) {
  if (!usage) return;
  const auto report = report_cell.get();
  std::lock_guard lock(usage->mu);
  usage->finish_reason = report.finish_reason;
  if (report.prompt_tokens && report.completion_tokens) {
    usage->usage = std::make_pair(*report.prompt_tokens, *report.completion_tokens);
  }
}

// A stream riding the resident worker's shared batch. Its output is read on
// the connection's io_context; deltas that arrived together come as one item.
class BatchedDeltaStream final : public TextDeltaStream {
  using Clock = std::chrono::steady_clock;

 public:
  BatchedDeltaStream(IpcChatInput input, std::shared_ptr<StreamUsageCell> usage)
      : input_(std::move(input)), usage_(std::move(usage)) {}

  asio::awaitable<std::optional<TextDelta>> next() override {
    for (;;) {
      auto got = co_await next_or_keep_alive(Clock::now() + std::chrono::hours(24));
      if (!got.keep_alive) co_return std::move(got.item);
    }
  }

  asio::awaitable<NextDelta> next_or_keep_alive(Clock::time_point keep_alive_at) override {
    if (finished_) co_return NextDelta{};
    if (held_end_) co_return end();
    if (!stream_) stream_ = open_batched_stream(input_, co_await asio::this_coro::executor, long_pool().get_executor());
    auto got = co_await stream_->next(keep_alive_at);
    if (got.keep_alive) co_return NextDelta{true, std::nullopt};
    std::string text = std::move(got.text);
    if (got.ended) held_end_ = std::move(got);  // the end comes after the text that came with it
    if (!text.empty()) co_return NextDelta{false, TextDelta{false, std::move(text)}};
    co_return end();
  }

 private:
  NextDelta end() {
    finished_ = true;
    if (held_end_->error) return NextDelta{false, TextDelta{true, *held_end_->error}};
    hand_over_usage(*input_.report, usage_);
    return NextDelta{};
  }

  IpcChatInput input_;
  std::shared_ptr<StreamUsageCell> usage_;
  std::unique_ptr<BatchedStream> stream_;
  std::optional<BatchedDeltas> held_end_;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<NextDelta> TextDeltaStream::next_or_keep_alive(std::chrono::steady_clock::time_point keep_alive_at) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, keep_alive_at);
  // Both results are looked at: a delta that arrived in the same turn as the
  // keep-alive moment is delivered, not dropped with the cancelled wait.
  auto [order, next_error, item, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, next(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!next_error) co_return NextDelta{false, std::move(item)};
  if (order[0] == 1 && !timer_error) co_return NextDelta{true, std::nullopt};
  std::rethrow_exception(next_error);
}

IpcChatInput ipc_input_from(const BackendChatRequest& request) {
  IpcChatInput input;
  input.messages = request.messages;
  input.model_path = request.model_path;
  input.model_id = request.model_id;
  input.max_tokens = request.max_tokens;
  input.options = request.options;
  input.work = request.work;
  return input;
}

std::unique_ptr<TextDeltaStream> make_blocking_delta_stream(DeltaProducer producer,
                                                            std::shared_ptr<std::atomic<bool>> cancelled) {
  return std::make_unique<BlockingDeltaStream>(std::move(producer), std::move(cancelled));
}

BackendChatReply reply_with_report(std::string text, const IpcGenerationReport& report) {
  BackendChatReply reply;
  reply.completion_tokens = report.completion_tokens.value_or(estimate_tokens(text));
  reply.prompt_tokens = report.prompt_tokens.value_or(0);
  reply.finish_reason = report.finish_reason;
  reply.text = std::move(text);
  return reply;
}

asio::awaitable<Result<BackendChatReply, std::string>> LegacyMlxBackend::chat(BackendChatRequest request) {
  // The router call runs on the long pool and owns its input; its answer
  // comes back through a one-shot channel. A cancelled wait (the wall clock,
  // a client that left) sets the input's cancellation and ends at once: the
  // call then ends its worker exchange or child by itself, within a fraction
  // of a second, and its answer is dropped.
  using Answer = Result<std::string, std::string>;
  using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Answer>)>;
  auto input = std::make_shared<IpcChatInput>(ipc_input_from(request));
  input->cancelled = std::make_shared<std::atomic<bool>>(false);
  input->report = std::make_shared<IpcReportCell>();
  auto answer = std::make_shared<AnswerChannel>(long_pool().get_executor(), 1);
  // The request's admission stays taken until the call has ended.
  asio::post(long_pool(), [input, answer, held = request.held] {
    answer->try_send(boost::system::error_code{}, std::optional<Answer>(generate_chat(*input)));
  });
  auto [ec, received] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !received) {
    input->cancelled->store(true);
    throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  }
  auto reply = std::move(*received);
  if (!reply) co_return Err{std::move(reply).error()};
  co_return reply_with_report(std::move(reply).value(), input->report->get());
}

std::unique_ptr<TextDeltaStream> LegacyMlxBackend::chat_stream(BackendChatRequest request) {
  IpcChatInput input = ipc_input_from(request);
  input.cancelled = std::make_shared<std::atomic<bool>>(false);
  input.report = std::make_shared<IpcReportCell>();
  // Streams the shared batch can take ride it; the rest keep the routed road.
  if (batchable_stream(input) && chat_script_exists(mlx_chat_script_path()) &&
      !record_quantized_kv_for_request(input.model_id, input.model_path))
    return std::make_unique<BatchedDeltaStream>(std::move(input), request.stream_usage);
  auto cancelled = input.cancelled;
  return make_blocking_delta_stream(
      [input = std::move(input), usage = request.stream_usage](const std::function<bool(TextDelta)>& sink) {
        resident_delta_stream(input, [&sink](const DeltaItem& item) { return sink(TextDelta{item.is_error, item.text}); });
        // Handed over before the end of the stream is signalled.
        hand_over_usage(*input.report, usage);
      },
      std::move(cancelled));
}

asio::awaitable<Status<std::string>> LegacyMlxBackend::ensure_ready() { co_return Status<std::string>{}; }

// Stateless: each caller gets its own, so nothing of it is shared with the
// program's exit.
std::shared_ptr<InferenceBackend> legacy_backend() { return std::make_shared<LegacyMlxBackend>(); }

std::shared_ptr<InferenceBackend> current_backend(const InferenceBackends& backends) {
  if (backends.kind() == InferenceBackendKind::Official && backends.official) return backends.official;
  return legacy_backend();
}

asio::awaitable<bool> official_server_healthy(const InferenceBackends& backends, bool vision) {
  if (!backends.official) co_return false;
  co_return static_cast<bool>(co_await backends.official->check_server_health(vision));
}

}  // namespace norvix
