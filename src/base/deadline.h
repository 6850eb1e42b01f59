// Deadlines from settings given in whole seconds or milliseconds.
//
// Settings such as a request's wall clock have no upper bound, while the
// steady clock counts nanoseconds in 64 bits: adding a large setting to "now"
// would overflow. These helpers saturate instead, so a wait longer than the
// clock can hold is simply no deadline. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace norvix {

using SteadyClock = std::chrono::steady_clock;

// `now` plus `amount` units of `Unit`, or the clock's last time point when
// that sum does not fit.
template <typename Unit>
SteadyClock::time_point saturating_deadline(std::uint64_t amount, SteadyClock::time_point now = SteadyClock::now()) {
  using Tick = SteadyClock::duration;
  const auto room = SteadyClock::time_point::max() - now;  // never negative for a steady clock
  const auto room_units = std::chrono::duration_cast<Unit>(room).count();
  if (room_units < 0 || amount >= static_cast<std::uint64_t>(room_units)) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<Tick>(Unit(static_cast<typename Unit::rep>(amount)));
}

inline SteadyClock::time_point deadline_after_secs(std::uint64_t secs, SteadyClock::time_point now = SteadyClock::now()) {
  return saturating_deadline<std::chrono::seconds>(secs, now);
}

inline SteadyClock::time_point deadline_after_ms(std::uint64_t ms, SteadyClock::time_point now = SteadyClock::now()) {
  return saturating_deadline<std::chrono::milliseconds>(ms, now);
}

}  // namespace norvix
