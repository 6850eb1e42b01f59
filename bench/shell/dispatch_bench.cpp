// Cost of a command call through the dispatcher against calling its domain
// function directly.
//
// The command is `get_mirrors` (pure: three rows built and written as JSON).
// Through the dispatcher each call is matched by name, its arguments taken,
// posted to a lane thread and answered back to the caller, who waits for the
// answer. The direct call runs the same domain function and record writer on
// the caller's thread. Rounds interleave the two; the figures are
// microseconds per call (min / median / max) and the ratio per round.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/support/lane_thread.h"
#include "../spread.h"
#include "commands/dispatcher.h"
#include "endpoints/hub_endpoints.h"
#include "hub/mirror_sources.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double us_per_call(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

nlohmann::json direct_get_mirrors() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& source : norvix::get_mirrors(norvix::hub_endpoints_or_builtin())) {
    list.push_back(norvix::mirror_source_json(source));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvix;
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  test::LaneThread lane;
  const commands::Post post = [&lane](std::function<void()> job) { lane.post(std::move(job)); };
  commands::Dispatcher dispatcher(std::make_shared<commands::AppStates>(), {}, post, post);

  std::size_t sink = 0;
  const auto through_dispatcher = [&] {
    std::promise<nlohmann::ordered_json> answered;
    commands::CommandCall call;
    call.name = "get_mirrors";
    call.answer = [&answered](bool, nlohmann::ordered_json value) { answered.set_value(std::move(value)); };
    dispatcher.dispatch(std::move(call));
    sink += answered.get_future().get().size();
  };
  const auto direct = [&] { sink += direct_get_mirrors().size(); };

  if (through_dispatcher(), sink != 3) {
    std::fprintf(stderr, "unexpected answer\n");
    return 1;
  }
  std::vector<double> dispatched_us, direct_us, ratios;
  for (int r = 0; r < rounds; ++r) {
    const double d = us_per_call(n, through_dispatcher);
    const double c = us_per_call(n, direct);
    dispatched_us.push_back(d);
    direct_us.push_back(c);
    ratios.push_back(d / c);
  }
  const auto show = [](const char* label, const bench::Spread& s, const char* unit) {
    std::printf("%-22s min %8.2f  median %8.2f  max %8.2f %s\n", label, s.min, s.median, s.max, unit);
  };
  std::printf("get_mirrors, %d calls x %d rounds\n", n, rounds);
  show("through dispatcher:", bench::spread_of(dispatched_us), "us/call");
  show("direct call:", bench::spread_of(direct_us), "us/call");
  show("ratio:", bench::spread_of(ratios), "x");
  return sink > 0 ? 0 : 1;
}
