// Structured logging: events with a level, a target, a message and named fields.
//
// One process-wide dispatcher, set up once by the entry routine (log_setup.h);
// before that, and in unit tests that never set it up, events are dropped.
// Any thread may log at any time. Logging never blocks on the log file: file
// lines go through a bounded queue to a writer thread, and a full queue drops
// lines. Callers keep secrets and attachment bodies out of messages and fields.
//
//   log::info("vesm", "启动CLI模式");
//   log::warn("tarvel::inference_limits", "ignored invalid value", {{"value", v}});
//   NVX_LOG_DEBUG("model_load", "load.begin", {{"model_id", id}, {"bytes", n}});
//
// The NVX_LOG_* macros test the filter before they evaluate the message and
// the fields; use them where building those costs something.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace norvix::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// Case-insensitive "trace".."error" (also "warning"); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

// One field value: a JSON string, integer, float or boolean.
class Value {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT: implicit by design
  Value(std::string s) : v_(std::move(s)) {}              // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}       // NOLINT
  Value(const std::filesystem::path& p) : v_(p.string()) {}  // NOLINT
  Value(bool b) : v_(b) {}                                // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>,
                                      int> = 0>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T d) : v_(static_cast<double>(d)) {}  // NOLINT

  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string key;
  Value value;
};
// Fields keep the order in which they were given; the file line writes them in that order.
using Fields = std::vector<Field>;

// True when an event of this level and target passes the installed filter.
// Cheap: no allocation, no lock.
bool enabled(Level level, std::string_view target);

// Records one event (filtered here as well).
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Error, target, message, fields);
}

// A span: a named context with fields, entered on the current thread for the
// guard's lifetime when its level and target pass the filter. Events logged on
// this thread meanwhile carry it ("span" and "spans" in the file line). Guards
// nest and must be destroyed in reverse order on the thread that created them
// (do not hold one across co_await; carry a `Span` instead).
class SpanGuard {
 public:
  SpanGuard(Level level, std::string_view target, std::string name, Fields fields = {});
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

struct SpanData;

// A span carried by work that moves between threads (a coroutine across
// co_await, a job handed to a pool): made once, entered by a `SpanScope`
// wherever the work runs next. It is inactive, and entering it does nothing,
// when its level and target did not pass the filter at the moment it was made.
// Copies share the span; any thread may copy and enter it.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string name, Fields fields = {});
  // The innermost span entered on this thread (inactive when there is none).
  static Span current();

  explicit operator bool() const { return data_ != nullptr; }
  bool operator==(const Span& other) const { return data_ == other.data_; }

 private:
  friend class SpanScope;
  std::shared_ptr<const SpanData> data_;
};

// Enters a carried span on this thread for the scope's lifetime, unless it is
// already the innermost one. Scopes nest like guards.
class SpanScope {
 public:
  explicit SpanScope(const Span& span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace norvix::log

#define NVX_LOG(level, target, ...)                                     \
  do {                                                                  \
    if (::norvix::log::enabled((level), (target)))                      \
      ::norvix::log::emit((level), (target), __VA_ARGS__);              \
  } while (0)
#define NVX_LOG_TRACE(target, ...) NVX_LOG(::norvix::log::Level::Trace, target, __VA_ARGS__)
#define NVX_LOG_DEBUG(target, ...) NVX_LOG(::norvix::log::Level::Debug, target, __VA_ARGS__)
#define NVX_LOG_INFO(target, ...) NVX_LOG(::norvix::log::Level::Info, target, __VA_ARGS__)
#define NVX_LOG_WARN(target, ...) NVX_LOG(::norvix::log::Level::Warn, target, __VA_ARGS__)
#define NVX_LOG_ERROR(target, ...) NVX_LOG(::norvix::log::Level::Error, target, __VA_ARGS__)
