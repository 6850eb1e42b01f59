#include "engine/live_verifier.h"

#include "inference/ipc_messages.h"
#include "inference/chat_router.h"

namespace norvix {
namespace {

class LiveVerifier : public VerifyInference {
 public:
  Result<std::string, VerifyFailure> generate(const VerifyRequest& request,
                                              std::chrono::steady_clock::time_point deadline) override {
    IpcChatInput input;
    input.messages = {{"user", request.content, std::nullopt}};
    input.model_path = request.model_path;
    input.model_id = request.model_id;
    input.max_tokens = request.max_tokens;
    input.ui_lang = request.ui_lang;
    input.deadline = deadline;
    auto answer = generate_chat(input);
    if (answer.ok()) return std::move(answer).value();
    // The worker of a call that ran into the deadline has been stopped already.
    const bool timed_out = std::chrono::steady_clock::now() >= deadline;
    return Err{VerifyFailure{timed_out, std::move(answer).error()}};
  }
};

}  // namespace

std::shared_ptr<VerifyInference> make_live_verifier() { return std::make_shared<LiveVerifier>(); }

}  // namespace norvix
