// A dispatcher on a real sync lane (one thread, jobs in order) and a real
// pool, with calls that record every answer they get and the thread it came
// from. Tests wait for answers through futures; drain() joins both lanes so a
// late second answer would be seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "support/lane_thread.h"

namespace norvix::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::thread::id thread;
  std::uint64_t sequence = 0;  // order of arrival among all answers of the harness
  // The value as the dispatcher answered it, members in the order sent.
  nlohmann::ordered_json as_sent;
};

// Every answer one call received.
class CallRecord {
 public:
  void add(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(answer);
    if (answers_.size() == 1) first_.set_value(std::move(answer));
  }
  Answer wait() { return shared_.get(); }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::promise<Answer> first_;
  std::shared_future<Answer> shared_ = first_.get_future().share();
};

class DispatchHarness {
 public:
  explicit DispatchHarness(std::shared_ptr<commands::AppStates> states = std::make_shared<commands::AppStates>(),
                           commands::AppHandle app = {})
      : dispatcher_(std::move(states), std::move(app), [this](std::function<void()> job) { lane_.post(std::move(job)); },
                    [this](std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }) {}
  ~DispatchHarness() { drain(); }

  // Dispatches; nullptr when the dispatcher declined the name.
  std::shared_ptr<CallRecord> send_call(const std::string& name, commands::CommandCall call) {
    auto record = std::make_shared<CallRecord>();
    call.name = name;
    call.answer = [record, sequence = sequence_](bool ok, nlohmann::ordered_json value) {
      record->add(Answer{ok, value, std::this_thread::get_id(), sequence->fetch_add(1), std::move(value)});
    };
    if (!dispatcher_.dispatch(std::move(call))) return nullptr;
    return record;
  }
  std::shared_ptr<CallRecord> send(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    commands::CommandCall call;
    call.body = std::move(args);
    return send_call(name, std::move(call));
  }
  // Sends and waits for the first answer.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto record = send(name, std::move(args));
    if (!record) return Answer{false, "declined", {}, 0, "declined"};
    return record->wait();
  }

  void drain() {
    lane_.join();
    pool_.join();
  }
  std::thread::id lane_thread() const { return lane_.id(); }

  // An AppError answer's object for an Internal failure.
  static nlohmann::json internal(const std::string& message) { return nlohmann::json{{"Internal", message}}; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  LaneThread lane_;
  boost::asio::thread_pool pool_{4};
  commands::Dispatcher dispatcher_;
};

}  // namespace norvix::test
