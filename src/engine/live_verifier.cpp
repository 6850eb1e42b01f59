#include "engine/live_verifier.h"

#include "inference/ipc_messages.h"
#include "inference/chat_router.h"
#include "inference/subprocess_worker.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

class LiveVerifier : public VerifyInference {
 public:
  Result<VerifyAnswer, VerifyFailure> generate(const VerifyRequest& request,
                                               std::chrono::steady_clock::time_point deadline) override {
    IpcChatInput input;
    input.messages = {{"user", request.content, std::nullopt}};
    input.model_path = request.model_path;
    input.model_id = request.model_id;
    input.max_tokens = request.max_tokens;
    input.ui_lang = request.ui_lang;
    input.deadline = deadline;
    input.slot_wait_bound = request.worker_wait;
    input.slot_waited_ms = request.worker_waited_ms ? request.worker_waited_ms
                                                    : std::make_shared<std::atomic<std::int64_t>>(0);
    input.cancelled = request.cancelled;
    // The tally may hold the load's earlier waits: only this call's are its own.
    const std::int64_t before = input.slot_waited_ms->load();
    // The test inference is work of the program: the stop's grace waits for
    // one begun before it, and one asked for after it starts nothing.
    const auto accepted = request.work ? AcceptedWork{} : accept_program_work();
    input.work = request.work ? request.work : accepted.ticket();
    auto answer = generate_chat(input);
    if (answer.ok()) {
      return VerifyAnswer{std::move(answer).value(), std::chrono::milliseconds(input.slot_waited_ms->load() - before)};
    }
    // The worker of a call that ran into the deadline has been stopped already.
    const bool timed_out = std::chrono::steady_clock::now() >= deadline;
    // Before the deadline, only the bound of a wait for the slot ends a call this way.
    const bool busy = !timed_out && answer.error() == kCallerDeadlinePassed;
    return Err{VerifyFailure{timed_out, std::move(answer).error(), busy}};
  }
};

}  // namespace

std::shared_ptr<VerifyInference> make_live_verifier() { return std::make_shared<LiveVerifier>(); }

}  // namespace norvix
