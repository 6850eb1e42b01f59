// The process-wide dispatcher: filter, console layer, JSON file layer, spans.
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>


#include "base/log_setup.h"
#include "base/utf8.h"

namespace norvix::log {

// Held through shared_ptr to const, so one span can sit on the stacks of several threads without a
// lock. Two spans are the same only when the pointers match; equal names and fields do not count.
struct SpanData {
  std::string name;
  Fields fields;
};

namespace {

// Innermost span last. SpanGuard and SpanScope both push here, and the line builders read it, so a
// line must be built on the thread that logs it.
thread_local std::vector<std::shared_ptr<const SpanData>> t_spans;
// Parallel to t_spans: whether each guard pushed (a span below the filter does not).
thread_local std::vector<bool> t_span_pushed;

// Generation 0 means nothing is installed: real generations start at 1, and a LogGuard holding 0
// does nothing.
struct Installation {
  std::uint64_t generation = 0;
  std::FILE* console = nullptr;
  bool color = false;
  std::unique_ptr<BackgroundWriter> writer;
};

struct Dispatcher {
  // Filters are never freed: enabled() reads them without a lock, and an
  // install happens a handful of times per process.
  std::atomic<const LogFilter*> filter{nullptr};
  // Each filter is held by pointer, so the address published in `filter` stays valid when this
  // vector grows.
  std::vector<std::unique_ptr<LogFilter>> filters;  // guarded by mu
  std::shared_mutex mu;                               // guards `current`
  Installation current;
  std::uint64_t next_generation = 1;  // guarded by mu
  // Callers of emit hold `mu` only shared, so several can reach the console at once; this keeps
  // their lines from mixing.
  std::mutex console_mu;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: threads may log during exit
  return *d;
}

std::string rfc3339_micros(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, corrected here to -1 and 999999, which
  // prints as 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          // 32 bytes hold the longest result: 20 characters for a 64-bit integer, 24 for a double
          // in its shortest round-trip form. That is why the error code is not looked at.
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        }
      },
      v.get());
}

// JSON text is written by hand: this runs on every caller's thread, and a
// DOM per line costs several allocations per field.
void append_json_string(std::string& out, std::string_view raw) {
  // `repaired` stays empty for valid text, which is then escaped straight from `raw` without a
  // copy.
  const std::string repaired = is_valid_utf8(raw) ? std::string() : utf8_lossy(raw);
  const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    // Where plain char is signed, a UTF-8 byte such as 0xE2 would be negative and pass the `<
    // 0x20` test below as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for NaN or infinity, and writing one would make the whole line
          // unparsable.
          if (!std::isfinite(x)) {
            out += "null";
            return;
          }
          const std::string text = value_text(v);
          out += text;
          // 3.0 arrives as "3" and is written 3.0; 0.5 and 1e+300 already hold one of the two
          // characters.
          if (text.find_first_of(".e") == std::string::npos) out += ".0";  // stays a float when read back
        } else {
          out += value_text(v);
        }
      },
      v.get());
}

// {"name":..., field...}
void append_span_json(std::string& out, const SpanData& span) {
  out += "{\"name\":";
  append_json_string(out, span.name);
  for (const Field& f : span.fields) {
    out += ',';
    append_json_string(out, f.key);
    out += ':';
    append_json_value(out, f.value);
  }
  out += '}';
}

std::string json_line(const std::string& timestamp, Level level, std::string_view target,
                      std::string_view message, const Fields& fields) {
  std::string out;
  out.reserve(128 + message.size() + 32 * fields.size());
  out += "{\"timestamp\":\"";
  // Timestamp and level skip the escaping because rfc3339_micros and level_name produce only plain
  // ASCII.
  out += timestamp;
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  for (const Field& f : fields) {
    out += ',';
    append_json_string(out, f.key);
    out += ':';
    append_json_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, target);
  // "span" repeats the innermost entry, while "spans" lists the whole stack from the outermost in.
  // Outside a span both keys are left out.
  if (!t_spans.empty()) {
    out += ",\"span\":";
    append_span_json(out, *t_spans.back());
    out += ",\"spans\":[";
    for (std::size_t i = 0; i < t_spans.size(); ++i) {
      if (i > 0) out += ',';
      append_span_json(out, *t_spans[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

std::string_view level_color(Level level) {
  // Indexed by the numeric value of Level, so the order must follow the enum.
  static constexpr std::string_view kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                 "\x1b[31m"};
  return kColors[static_cast<int>(level)];
}

// Puts a space before each field, the first included; console_line depends on that when it strips
// one character.
void append_fields(std::string& out, const Fields& fields) {
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += value_text(f.value);
  }
}

std::string console_line(const std::string& timestamp, Level level, std::string_view target,
                         std::string_view message, const Fields& fields, bool color) {
  std::string out;
  out.reserve(96 + message.size());
  if (color) out += "\x1b[2m";
  out += timestamp;
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += level_color(level);
  const std::string_view name = level_name(level);
  // Right-aligns the level to five columns, so INFO gets one space. A level name longer than five
  // would wrap this unsigned subtraction.
  out.append(5 - name.size(), ' ');
  out += name;
  if (color) out += "\x1b[0m";
  out += ' ';
  for (const auto& s : t_spans) {
    out += s->name;
    if (!s->fields.empty()) {
      out += '{';
      std::string inner;
      append_fields(inner, s->fields);
      // Drops the leading space from append_fields; `inner` cannot be empty because the span has
      // fields. A span prints as load{id=7 n=2}: before the target.
      out += inner.substr(1);
      out += '}';
    }
    out += ':';
  }
  if (color) out += "\x1b[2m";
  out += target;
  out += ':';
  if (color) out += "\x1b[0m";
  out += ' ';
  out += message;
  append_fields(out, fields);
  out += '\n';
  return out;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  // Acquire pairs with the release store in install_logging, so a thread that sees the pointer
  // also sees the finished filter. Null means no installation, and the event is dropped.
  const LogFilter* filter = dispatcher().filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (!enabled(level, target)) return;
  Dispatcher& d = dispatcher();
  const std::string timestamp = rfc3339_micros(std::chrono::system_clock::now());
  // Held until both outputs are served, so neither the console nor the writer can be replaced
  // during use. Installing or removing logging waits for running emits.
  std::shared_lock lock(d.mu);
  if (d.current.console != nullptr) {
    // Built before taking console_mu, so other threads wait only for the write itself.
    const std::string line = console_line(timestamp, level, target, message, fields, d.current.color);
    std::lock_guard console_lock(d.console_mu);
    std::fwrite(line.data(), 1, line.size(), d.current.console);
    std::fflush(d.current.console);
  }
  if (d.current.writer) d.current.writer->push(json_line(timestamp, level, target, message, fields));
}

SpanGuard::SpanGuard(Level level, std::string_view target, std::string name, Fields fields) {
  // The decision is stored because the filter may change before the guard ends; asking again in
  // the destructor could pop a span that was never pushed.
  const bool on = enabled(level, target);
  if (on) t_spans.push_back(std::make_shared<const SpanData>(SpanData{std::move(name), std::move(fields)}));
  t_span_pushed.push_back(on);
}

SpanGuard::~SpanGuard() {
  // The guard has no state of its own and takes the last flag as its own, so ending guards out of
  // order would pop another guard's span.
  if (t_span_pushed.empty()) return;
  if (t_span_pushed.back() && !t_spans.empty()) t_spans.pop_back();
  t_span_pushed.pop_back();
}

Span::Span(Level level, std::string_view target, std::string name, Fields fields) {
  if (enabled(level, target)) data_ = std::make_shared<const SpanData>(SpanData{std::move(name), std::move(fields)});
}

Span Span::current() {
  Span span;
  if (!t_spans.empty()) span.data_ = t_spans.back();
  return span;
}

SpanScope::SpanScope(const Span& span) {
  // Compares pointers with the innermost entry only, so resuming inside the same span does not
  // list it twice.
  pushed_ = span.data_ != nullptr && (t_spans.empty() || t_spans.back() != span.data_);
  if (pushed_) t_spans.push_back(span.data_);
}

SpanScope::~SpanScope() {
  if (pushed_ && !t_spans.empty()) t_spans.pop_back();
}

// ---- installation ----

namespace {

// A process that ends through exit() (not by returning from main) still
// writes out the queued file lines.
void flush_file_at_exit() {
  Dispatcher& d = dispatcher();
  // Declared outside the locked block so that its destructor, which drains the queue and joins,
  // runs after `mu` is released. Later events find no writer and reach only the console.
  std::unique_ptr<BackgroundWriter> writer;
  {
    std::unique_lock lock(d.mu);
    writer = std::move(d.current.writer);
  }
}

}  // namespace

std::optional<LogGuard> install_logging(LogOutput output, std::string* error) {
  std::unique_ptr<BackgroundWriter> writer;
  // The file is opened before the dispatcher is touched, so a failure leaves the current
  // installation working.
  if (output.file) {
    auto sink = rotating_file_sink(*output.file, kLogFileMaxBytes, error);
    if (!sink) return std::nullopt;
    writer = std::make_unique<BackgroundWriter>(std::move(*sink), output.queue_capacity);
    static std::once_flag at_exit_once;
    std::call_once(at_exit_once, [] { std::atexit(flush_file_at_exit); });
  }
  Dispatcher& d = dispatcher();
  std::unique_ptr<BackgroundWriter> old_writer;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(d.mu);
    // A new generation makes any earlier LogGuard stale: with installs 1 and 2, destroying guard 1
    // finds 2 current and changes nothing.
    generation = d.next_generation++;
    d.filters.push_back(std::make_unique<LogFilter>(std::move(output.filter)));
    old_writer = std::move(d.current.writer);
    d.current = Installation{generation, output.console, output.color, std::move(writer)};
    d.filter.store(d.filters.back().get(), std::memory_order_release);
  }
  return LogGuard(generation);  // old_writer flushes and joins here, outside the lock
}

LogGuard::~LogGuard() {
  if (generation_ == 0) return;
  Dispatcher& d = dispatcher();
  std::unique_ptr<BackgroundWriter> writer;
  {
    std::unique_lock lock(d.mu);
    if (d.current.generation != generation_) return;
    // Turns enabled() false for every caller. The filter object itself stays in `filters`, since
    // another thread may still be reading it.
    d.filter.store(nullptr, std::memory_order_release);
    writer = std::move(d.current.writer);
    d.current = Installation{};
  }
  // writer's destructor writes what is queued, then joins.
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // `old` takes over the installation held so far and ends it on leaving this block, if it is
    // still the current one.
    LogGuard old(std::move(*this));
    generation_ = other.generation_;
    other.generation_ = 0;
  }
  return *this;
}

bool color_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; any other value, even 0, turns colour off.
  return v == nullptr || *v == '\0';
}

LogGuard init_console_logging() {
  LogOutput out;
  out.filter = LogFilter::from_env();
  out.color = color_from_env();
  // The dereference relies on `file` being unset by default, since install_logging returns nullopt
  // only when a log file cannot be opened.
  return *install_logging(std::move(out));
}

std::uint64_t dropped_file_lines() {
  Dispatcher& d = dispatcher();
  std::shared_lock lock(d.mu);
  // Counts for the current writer only, so the number starts again after a new installation and is
  // 0 without a file.
  return d.current.writer ? d.current.writer->dropped() : 0;
}

}  // namespace norvix::log
