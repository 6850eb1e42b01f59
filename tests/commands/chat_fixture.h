// What the desktop chat and batch tests share: the states those commands
// take (a real store and usage analytics in a temporary folder, an engine
// table on a scripted host, the built-in catalog alone as model list, the
// batch statistics), a dispatcher whose calls record their channel messages
// and when the answer came, and a tuner that records its calls.
// Single-threaded test use, apart from the recorders, which lock.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/usage_analytics.h"
#include "commands/batch_stats.h"
#include "commands/bridge.h"
#include "commands/dispatcher.h"
#include "engine/fake_engine_host.h"
#include "engine/inference_tuner.h"
#include "engine/model_engine_manager.h"
#include "engine/model_load.h"
#include "engine/model_lookup.h"
#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix::test {

struct ChatStates {
  TempDir dir;
  std::shared_ptr<commands::AppStates> states = std::make_shared<commands::AppStates>();

  ChatStates() {
    states->data_dir = dir.path() / "data";
    auto store = open_app_store(states->data_dir);
    EXPECT_TRUE(store.ok());
    if (store.ok()) states->store = *store;
    states->usage = std::make_shared<UsageAnalyticsState>(states->store);
    auto models = std::make_shared<ModelCommandContext>();
    models->engines = std::make_shared<ModelEngineManager>(std::make_shared<FakeEngineHost>(),
                                                           std::make_shared<MemoryOptimizer>(KeepAlive{}));
    const auto root = dir.path() / "library";
    models->sources = [root] { return ModelSources{{root, [](const std::string&) { return LocalValidation{}; }}, {}}; };
    states->models = models;
    states->batch_stats = std::make_shared<commands::BatchStatsState>();
  }

  // Binds `model_id` to `path` in the engine table, leaving the worker alone.
  void load(const std::string& model_id, const std::string& path) const {
    auto registered = states->models->engines->register_engine(model_id, path, true, false);
    ASSERT_TRUE(registered.ok()) << registered.error().to_string();
  }
  UsageAnalyticsSnapshot usage() const { return states->usage->get_usage_analytics(); }
};

// One call's answer and the channel messages it sent, with how many of them
// had been sent when the answer came.
struct ChannelCall {
  std::mutex mu;
  std::vector<nlohmann::json> messages;
  // The same messages with their members in the order they were sent.
  std::vector<nlohmann::ordered_json> sent;
  std::size_t sent_before_answer = 0;
  bool ok = false;
  nlohmann::json value;
  std::promise<void> answered;
};

class ChannelDispatcher {
 public:
  explicit ChannelDispatcher(std::shared_ptr<commands::AppStates> states)
      : dispatcher_(std::move(states), {}, post(), post()) {}
  ~ChannelDispatcher() { pool_.join(); }

  // Dispatches and waits for the answer.
  std::shared_ptr<ChannelCall> call(const std::string& name, nlohmann::json args) {
    auto record = std::make_shared<ChannelCall>();
    commands::CommandCall call;
    call.name = name;
    call.body = std::move(args);
    call.answer = [record](bool ok, nlohmann::json value) {
      {
        std::lock_guard lock(record->mu);
        record->ok = ok;
        record->value = std::move(value);
        record->sent_before_answer = record->messages.size();
      }
      record->answered.set_value();
    };
    call.open_channel = [record](const nlohmann::json& reference) -> std::optional<commands::ChannelSender> {
      if (!reference.is_object() || !reference.contains("__channel")) return std::nullopt;
      return commands::ChannelSender([record](nlohmann::ordered_json message) {
        std::lock_guard lock(record->mu);
        record->messages.push_back(message);
        record->sent.push_back(std::move(message));
      });
    };
    EXPECT_TRUE(dispatcher_.dispatch(std::move(call))) << name;
    record->answered.get_future().wait();
    return record;
  }

 private:
  commands::Post post() {
    return [this](std::function<void()> job) { boost::asio::post(pool_, std::move(job)); };
  }
  boost::asio::thread_pool pool_{2};
  commands::Dispatcher dispatcher_;
};

// Installed for its lifetime; records each hook call as "success|model|dir"
// or "failure|model|dir|error".
class RecordingTuner : public InferenceTuner {
 public:
  static std::shared_ptr<RecordingTuner> install() {
    auto tuner = std::make_shared<RecordingTuner>();
    install_inference_tuner(tuner);
    return tuner;
  }
  ~RecordingTuner() override = default;

  void on_inference_success(const std::optional<std::string>& dir, const std::string& model) override {
    add("success|" + model + "|" + dir.value_or("-"));
  }
  void on_inference_failure(const std::optional<std::string>& dir, const std::string& model,
                            std::string_view failure) override {
    add("failure|" + model + "|" + dir.value_or("-") + "|" + std::string(failure));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Removes the installed tuner when the test ends.
struct TunerScope {
  std::shared_ptr<RecordingTuner> tuner = RecordingTuner::install();
  ~TunerScope() { install_inference_tuner(nullptr); }
};

// A user message as the page sends it.
inline nlohmann::json page_message(const std::string& content) { return {{"role", "user"}, {"content", content}}; }

}  // namespace norvix::test
