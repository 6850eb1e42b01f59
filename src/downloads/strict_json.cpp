/*
 * Parses JSON text into a DOM while refusing repeated keys and excessive nesting. The SAX parser
 * drives StrictBuilder, which keeps one stack frame per open container and attaches each finished
 * value to the frame below, or makes it the root. A callback that returns false stops the parse,
 * and the message it left in error_ becomes the result.
 */
#include "downloads/strict_json.h"

#include <set>
#include <vector>

#include "base/json_bounded.h"

namespace norvix {
namespace {

using nlohmann::json;

// SAX handler that builds the DOM itself so it sees every key, including the
// repeated ones a DOM parser would merge.
class StrictBuilder {
 public:
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    // The set belongs to one frame, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused at the
    // second key.
    if (!top.keys.insert(k).second) {
      error_ = "duplicate key `" + k + "`";
      return false;
    }
    top.pending_key = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = "syntax error at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

  json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // pending_key stays in the parent's frame while a nested container is built, so the name is
  // still there when that container closes.
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.pending_key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(json v) {
    // Tested before the push, so exactly kMaxJsonDepth containers may be open at once and the next
    // one is refused.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  // The value is moved out before its frame is popped, so put sees the parent on top. For
  // {"a":[1]}, closing the array stores [1] under "a", and closing the object then finds the stack
  // empty and sets root_.
  bool close() {
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  json root_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json, std::string> parse_json_no_duplicate_keys(std::string_view text) {
  StrictBuilder builder;
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    // The fallback text covers a parse that stopped without any callback leaving a message.
    return Err{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  }
  return builder.take_root();
}

}  // namespace norvix
