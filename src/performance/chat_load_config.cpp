/*
 * Turns untrusted JSON into a checked load-test configuration and builds from it the message each
 * request sends. The two parsers read through MemberReader, which throws on the first bad member;
 * they catch that and return it as an invalid-argument error, so no exception from reading reaches
 * the caller as such. The message functions then work on the finished configuration and keep no
 * state between calls.
 */
#include "performance/chat_load_config.h"

#include <limits>
#include <stdexcept>

#include "base/env.h"
#include "base/utf8.h"
#include "inference/image_data_url.h"

namespace norvix {
namespace {

// Reads members of an object by name or of an array by position; a reading
// error throws std::invalid_argument with the text the caller answers.
class MemberReader {
 public:
  // Holds a reference, so the JSON value must outlive the reader. Scalars and null are refused
  // here, which lets find treat whatever is not an object as an array.
  MemberReader(const nlohmann::json& value, std::string_view what) : value_(value) {
    if (!value.is_object() && !value.is_array())
      throw std::invalid_argument(std::string(what) + " must be an object or an array");
  }

  // A missing member, an explicit null and an index past the end all give nullptr. The pointer
  // leads into the caller's JSON value.
  const nlohmann::json* find(const char* key, std::size_t index) const {
    if (value_.is_object()) {
      const auto it = value_.find(key);
      return it == value_.end() || it->is_null() ? nullptr : &*it;
    }
    return index < value_.size() && !value_[index].is_null() ? &value_[index] : nullptr;
  }
  const nlohmann::json& required(const char* key, std::size_t index) const {
    const auto* v = find(key, index);
    if (!v) throw std::invalid_argument(std::string("missing field `") + key + "`");
    return *v;
  }
  std::uint64_t unsigned_of(const char* key, std::size_t index, std::uint64_t max) const {
    const auto& v = required(key, index);
    // A number may be stored as signed and still be valid: 5 passes either way, while -5 and 2.0
    // are refused. The sign is checked before the conversion below, which would turn -1 into a
    // huge value.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
      throw std::invalid_argument(std::string("`") + key + "` must be an unsigned integer");
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw std::invalid_argument(std::string("`") + key + "` must be at most " + std::to_string(max));
    return n;
  }
  // Takes the value itself, so it also serves the elements of a list; the key is used in the error
  // text alone.
  std::string text_of(const nlohmann::json& v, const char* key) const {
    if (!v.is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
    auto s = v.get<std::string>();
    if (!is_valid_utf8(s)) throw std::invalid_argument(std::string("`") + key + "` is not valid UTF-8");
    return s;
  }
  bool bool_of(const char* key, std::size_t index) const {
    const auto& v = required(key, index);
    if (!v.is_boolean()) throw std::invalid_argument(std::string("`") + key + "` must be a boolean");
    return v.get<bool>();
  }

 private:
  const nlohmann::json& value_;
};

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Members are read in a fixed order and the first error ends the reading. The number beside each
// name is its place in the array form, so reordering them would change what an array means.
// Unknown names and extra elements are not looked at.
Result<ChatLoadConfig> parse_chat_load_config(const nlohmann::json& value) {
  try {
    const MemberReader r(value, "config");
    ChatLoadConfig c;
    c.concurrency = r.unsigned_of("concurrency", 0, kMaxLoadConcurrency);
    c.total_requests = r.unsigned_of("totalRequests", 1, kMaxLoadRequests);
    c.warmup = r.unsigned_of("warmup", 2, kMaxLoadRequests);
    // The bound given to the reader makes the narrowing cast lossless.
    c.max_tokens = static_cast<std::uint32_t>(r.unsigned_of("maxTokens", 3, kU32Max));
    c.user_prompt = r.text_of(r.required("userPrompt", 4), "userPrompt");
    if (const auto* p = r.find("modelPath", 5)) c.model_path = r.text_of(*p, "modelPath");
    if (const auto* urls = r.find("imageDataUrls", 6)) {
      if (!urls->is_array()) throw std::invalid_argument("`imageDataUrls` must be a list of strings");
      for (const auto& u : *urls) c.image_data_urls.push_back(r.text_of(u, "imageDataUrls"));
    }
    c.use_stream = r.bool_of("useStream", 7);
    auto generation = parse_generation_options(r.required("generation", 8));
    if (!generation) throw std::invalid_argument("`generation`: " + generation.error());
    c.generation = std::move(*generation);
    return c;
  } catch (const std::exception& e) {
    // JSON library exceptions derive from std::exception as well and end up here with their own
    // text.
    return Err{AppError::invalid_argument(e.what())};
  }
}

Result<SimulatedChatBackend> parse_simulated_chat_backend(const nlohmann::json& value) {
  try {
    const MemberReader r(value, "simulated");
    SimulatedChatBackend s;
    s.ttft_ms = r.unsigned_of("ttftMs", 0, kMaxSimulatedWaitMs);
    s.per_chunk_ms = r.unsigned_of("perChunkMs", 1, kMaxSimulatedWaitMs);
    s.chunks = r.unsigned_of("chunks", 2, kMaxSimulatedChunks);
    // Limited by its type alone: the simulated backend reports this number without allocating it,
    // and the report's sum saturates.
    s.output_bytes = r.unsigned_of("outputBytes", 3, kU64Max);
    // Each factor is bounded above, so the sum cannot overflow.
    if (s.ttft_ms + s.chunks * s.per_chunk_ms > kMaxSimulatedRequestMs) {
      // For example, 1000 ms and 6000 chunks of 100 ms make 601000 ms, which is refused although
      // each value is within its own bound.
      throw std::invalid_argument("ttftMs + chunks × perChunkMs must be at most " +
                                  std::to_string(kMaxSimulatedRequestMs) + " (ms one simulated request waits)");
    }
    return s;
  } catch (const std::exception& e) {
    return Err{AppError::invalid_argument(e.what())};
  }
}

// Reports the first bound exceeded, in the order below. Zero passes for all three values.
Status<> check_chat_load_bounds(const ChatLoadConfig& config) {
  if (config.concurrency > kMaxLoadConcurrency)
    return Err{AppError::invalid_argument("concurrency must be at most " + std::to_string(kMaxLoadConcurrency))};
  if (config.total_requests > kMaxLoadRequests)
    return Err{AppError::invalid_argument("totalRequests must be at most " + std::to_string(kMaxLoadRequests))};
  if (config.warmup > kMaxLoadRequests)
    return Err{AppError::invalid_argument("warmup must be at most " + std::to_string(kMaxLoadRequests))};
  return {};
}

std::optional<std::string> load_test_model_path(const ChatLoadConfig& config) {
  if (config.model_path) return config.model_path;
  auto env = read_env("VESMAR_MODEL_PATH");
  if (env && !env->empty()) return env;
  return std::nullopt;
}

std::vector<IpcChatMessage> chat_message_to_ipc(const ChatLoadConfig& config, std::uint64_t n) {
  IpcChatMessage m;
  m.role = "user";
  // The suffix makes the texts of one run differ. Warm-ups count: 1 request and 1 warm-up make 2,
  // so the prompts end in [seq=0] and [seq=1], while a single request sends the prompt unchanged.
  m.content = config.total_requests + config.warmup <= 1
                  ? config.user_prompt
                  : config.user_prompt + " [seq=" + std::to_string(n) + "]";
  auto parts = image_data_url_parts(config.image_data_urls);
  // Without images `files` stays unset rather than becoming an empty list.
  if (!parts.empty()) m.files = std::move(parts);
  return {std::move(m)};
}

std::uint64_t ipc_messages_input_bytes(const std::vector<IpcChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    // Bytes, not characters: "é" in UTF-8 adds 2.
    total += m.content.size();
    if (m.files)
      for (const auto& f : *m.files) total += f.data.size();
  }
  return total;
}

}  // namespace norvix
