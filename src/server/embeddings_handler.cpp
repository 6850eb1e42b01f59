/*
 * Answers embedding requests by asking a worker for vectors under one registry name after another
 * until one succeeds. Parsing sorts the input into a form; preparation then trims and checks the
 * texts, refuses what the backend cannot serve and builds the candidate list. The handler
 * authorizes the caller, waits for the gate and for admission, and races the candidate loop
 * against one deadline. Texts are moved out of the request and then shared read-only with each
 * worker call, because a call may outlive the coroutine that started it. Telemetry is added when
 * the handler's frame ends, whichever way it ends.
 */
#include "server/embeddings_handler.h"

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/utf8.h"
#include "base/word_count.h"
#include "inference/embed_worker.h"
#include "server/chat_request.h"
#include "server/chat_rules.h"
#include "server/error_response.h"
#include "server/http/blocking_pool.h"
#include "server/http/request_id.h"
#include "server/inference_route.h"
#include "server/program_stop.h"
#include "server/request_auth.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum EmbeddingInput";

ErrorDetail invalid(std::string message, std::optional<std::string> param = std::nullopt,
                    std::optional<std::string> code = std::nullopt) {
  // The error record takes the parameter before the code, and both may be absent.
  ErrorDetail e{std::move(message), "invalid_request_error", std::move(param), std::move(code)};
  return e;
}

// A request the program's stop keeps from the embedding worker.
ErrorDetail shutting_down() {
  return ErrorDetail{"Embedding service is shutting down", "service_unavailable", std::nullopt, "server_shutting_down"};
}

// Tells an unset variable from one that is set but empty, and returns a copy, so callers do not
// hold on to the environment's own memory.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Accepts whole numbers from 0 to 4294967295. 4294967296 and -1 fail, and so does 3.0, which JSON
// parsing stores as a floating-point number.
bool is_u32(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 0xFFFFFFFFULL;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFLL;
  return false;
}

// A null field counts as absent and unknown keys are ignored, but a field of another type rejects
// the whole item. An object with none of the four keys still gives an item; classify_texts refuses
// it later with a message that names its index.
std::optional<EmbeddingModelInput> rich_item(const json& v) {
  if (!v.is_object()) return std::nullopt;
  EmbeddingModelInput item;
  for (auto [key, field] : {std::pair{"text", &item.text}, std::pair{"image_url", &item.image_url},
                            std::pair{"image", &item.image}, std::pair{"video_url", &item.video_url}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return item;
}

// Forms are tried from the narrowest to the widest and the first match wins. An empty array
// satisfies the string test, so it becomes a text list with no texts and is refused later as
// empty. A mix such as ["a", 1] fits no form and yields nothing.
std::optional<EmbeddingInput> read_input(const json& v) {
  using Form = EmbeddingInput::Form;
  EmbeddingInput in;
  if (v.is_string()) {
    in.texts.push_back(v.get<std::string>());
    return in;
  }
  auto all = [&](auto pred) { return std::all_of(v.begin(), v.end(), pred); };
  if (v.is_array()) {
    if (all([](const json& x) { return x.is_string(); })) {
      in.form = Form::Texts;
      for (const auto& x : v) in.texts.push_back(x.get<std::string>());
      return in;
    }
    if (all(is_u32)) {
      // The ids themselves are not kept, since classification refuses this form without looking at
      // them. The same holds for lists of ids.
      in.form = Form::TokenIds;
      return in;
    }
    if (all([](const json& x) { return x.is_array() && std::all_of(x.begin(), x.end(), is_u32); })) {
      in.form = Form::TokenIdLists;
      return in;
    }
  }
  in.form = Form::Rich;
  // A lone object becomes a list of one item. An array is not an object, so it falls through to
  // the loop below, where one bad element rejects the whole input.
  if (auto one = rich_item(v)) {
    in.rich.push_back(std::move(*one));
    return in;
  }
  if (!v.is_array()) return std::nullopt;
  for (const auto& x : v) {
    auto item = rich_item(x);
    if (!item) return std::nullopt;
    in.rich.push_back(std::move(*item));
  }
  return in;
}

// Off needs an explicit word, compared without case or outer white space, so " OFF " counts. An
// unset variable or any other text leaves the model on.
bool switched_off(std::string_view variable) {
  auto v = env_text(std::string(variable).c_str());
  if (!v) return false;
  const auto s = ascii_lower(trim(*v));
  return s == "0" || s == "false" || s == "no" || s == "off";
}

// An unset variable, text that is not a number and 0 all give 240, so the deadline is never zero
// seconds away.
std::uint64_t timeout_secs() {
  if (auto v = env_text("VESMAR_EMBED_TIMEOUT_SECS")) {
    if (auto n = parse_u64(*v); n && *n > 0) return *n;
  }
  return 240;
}

// Summed in 64 bits and then held between 1 and 4294967295, so the narrowing cast cannot wrap and
// usage never shows 0. Texts counted as 2 and 1 words give 3.
std::uint32_t word_count(const std::vector<std::string>& texts) {
  std::uint64_t words = 0;
  for (const auto& t : texts) words += count_words(t);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(words, 0xFFFFFFFFu), 1));
}

json vector_json(const std::vector<float>& v, bool base64) {
  if (base64) {
    std::string bytes(v.size() * 4, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &v[i], 4);
      // Writes the lowest byte first whatever the machine's own byte order is. The float 1.0 has
      // the bits 0x3F800000 and becomes the bytes 00 00 80 3F.
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return base64_encode(bytes);
  }
  json out = json::array();
  for (float x : v) {
    // JSON has no way to write NaN or infinity, so such a value becomes null and the positions
    // after it do not shift. The base64 form keeps the bits as they are.
    if (std::isfinite(x)) out.push_back(x);
    else out.push_back(nullptr);
  }
  return out;
}

// One worker call on the long pool, its answer through a one-shot channel.
// The call shares the texts (it may outlive this coroutine). A cancelled wait
// (the deadline, a client that left) sets the call's flag: the call then ends
// its worker exchange by itself.
asio::awaitable<Result<EmbedVectors, std::string>> embed_call(std::shared_ptr<const std::vector<std::string>> texts,
                                                              std::string registry, Clock::time_point deadline,
                                                              const WorkTicket& work) {
  using Answer = Result<EmbedVectors, std::string>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Answer>)>;
  // Shared by this coroutine and the posted job, so the flag can still be set and read after
  // either side has finished.
  auto control = std::make_shared<EmbedCallControl>();
  control->deadline = deadline;
  control->work = work;
  control->cancelled = std::make_shared<std::atomic<bool>>(false);
  // Room for one answer lets the job deliver before the coroutine starts to wait, or after it has
  // gone, without blocking a pool thread.
  auto answer = std::make_shared<Channel>(long_pool().get_executor(), 1);
  asio::post(long_pool(), [texts = std::move(texts), registry = std::move(registry), control, answer] {
    auto outcome = embed_resident_worker(*texts, registry, *control);
    answer->try_send(boost::system::error_code{}, std::optional<Answer>(std::move(outcome)));
  });
  // The wait's error comes back as a value instead of an exception, which gives the code below the
  // chance to set the flag before it throws.
  auto [ec, received] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !received) {
    control->cancelled->store(true);
    throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  }
  co_return std::move(*received);
}

// One entry in `texts` stands for the input item at the same index, and the vectors are numbered
// by that order in the answer. `kind` ends up in a response header and the log.
struct Classified {
  std::vector<std::string> texts;
  std::string kind;
  bool media = false;
};

// Bounds of the input: the item count before the items are read, the token
// estimate of the trimmed texts after.
std::optional<ErrorDetail> too_many_inputs(std::size_t count) {
  if (count <= kMaxEmbeddingInputs) return std::nullopt;
  return invalid("input must have at most " + std::to_string(kMaxEmbeddingInputs) + " items, got " +
                     std::to_string(count),
                 "input", "too_many_inputs");
}

std::optional<ErrorDetail> too_many_tokens(const std::vector<std::string>& texts) {
  // A 64-bit sum, so many long texts cannot wrap round to a total below the limit. A total equal
  // to the limit passes.
  std::uint64_t tokens = 0;
  for (const auto& t : texts) tokens += estimate_tokens(t);
  if (tokens <= kMaxEmbeddingInputTokens) return std::nullopt;
  return invalid("input is too long: about " + std::to_string(tokens) + " tokens in total, at most " +
                     std::to_string(kMaxEmbeddingInputTokens) + " per request",
                 "input", "input_too_long");
}

// `s` without its surrounding white space; moved, not copied, when it has none.
std::string trimmed(std::string& s) {
  // The sizes are compared before anything moves, because `t` is a view into `s`. When nothing is
  // trimmed, `s` gives up its content and must not be read again; " ab" has size 3 against 2 and
  // is copied instead.
  const auto t = trim(s);
  if (t.size() == s.size()) return std::move(s);
  return std::string(t);
}

// Takes the texts out of `in`.
std::variant<Classified, ErrorDetail> classify_texts(EmbeddingInput& in) {
  using Form = EmbeddingInput::Form;
  Classified c;
  switch (in.form) {
    case Form::Text: {
      auto t = trimmed(in.texts.front());
      if (t.empty()) return invalid("input must not be an empty string", "input", "empty_input");
      c.texts.push_back(std::move(t));
      c.kind = "single_text";
      return c;
    }
    case Form::Texts:
      if (in.texts.empty()) return invalid("input array must not be empty", "input", "empty_input");
      if (auto refused = too_many_inputs(in.texts.size())) return *refused;
      for (std::size_t i = 0; i < in.texts.size(); ++i) {
        auto t = trimmed(in.texts[i]);
        // The first blank item ends the check and is named by its position: for ["a", " "] the
        // message speaks of input[1].
        if (t.empty()) return invalid("input[" + std::to_string(i) + "] must not be empty", "input", "empty_input");
        c.texts.push_back(std::move(t));
      }
      c.kind = "text_array";
      return c;
    // Token ids are recognised while parsing so that they get this specific refusal and not the
    // general message about an unmatched input.
    case Form::TokenIds:
    case Form::TokenIdLists:
      return invalid("token id arrays are not supported by this server's embedding backend", "input",
                     "unsupported_token_input");
    case Form::Rich:
      if (in.rich.empty()) return invalid("input array must not be empty", "input", "empty_input");
      if (auto refused = too_many_inputs(in.rich.size())) return *refused;
      for (std::size_t i = 0; i < in.rich.size(); ++i) {
        auto& item = in.rich[i];
        // A link field that holds nothing but white space counts as missing, just like an absent
        // one.
        auto nonblank = [](const std::optional<std::string>& s) { return s && !trim(*s).empty(); };
        const bool image = nonblank(item.image_url) || nonblank(item.image);
        const bool video = nonblank(item.video_url);
        auto t = item.text ? trimmed(*item.text) : std::string();
        if (t.empty() && !image && !video) {
          return invalid("input[" + std::to_string(i) + "] must include at least one of text/image_url/image/video_url",
                         "input", "invalid_rich_input");
        }
        // One image or video anywhere marks the whole request. Its item may carry an empty text,
        // kept so that indexes still match; prepare_input refuses media requests before any text
        // goes to a worker.
        c.media = c.media || image || video;
        c.texts.push_back(std::move(t));
      }
      c.kind = "rich_array";
      return c;
  }
  return c;
}

std::variant<Classified, ErrorDetail> classify(EmbeddingInput& in) {
  // The token total is checked only for input that was classified, and over trimmed texts, so
  // outer white space does not count. An earlier refusal passes through unchanged.
  auto classified = classify_texts(in);
  if (auto* c = std::get_if<Classified>(&classified)) {
    if (auto refused = too_many_tokens(c->texts)) return *refused;
  }
  return classified;
}

// Called once media has been found, so it has no accepting case. Without a table row the refusal
// points at the model parameter; with one it points at the input, and the wording depends on
// whether the row declares multimodal support.
ErrorDetail media_refusal(const EmbeddingModelEntry* row) {
  if (!row) {
    return invalid("rich multimodal input requires an explicitly supported embedding model id", "model",
                   "unknown_multimodal_model");
  }
  if (row->multimodal_declared) {
    return invalid(
        "multimodal embedding input is recognized for this model, but the current backend only supports text "
        "embedding. Send text-only input or configure a multimodal embedding backend.",
        "input", "multimodal_backend_not_available");
  }
  return invalid("this embedding model only accepts text input", "input", "unsupported_modality");
}

// Without a table row only 0 is refused here; a size the model cannot reach then shows up in
// answer_body, against the real vectors. With the row whose range is 64 to 2048, 32 is refused and
// both ends are accepted.
std::optional<ErrorDetail> dimensions_refusal(std::uint32_t d, const EmbeddingModelEntry* row) {
  if (d == 0) return invalid("dimensions must be greater than 0", "dimensions", "invalid_dimensions");
  if (row && !row->supports_dimensions) {
    return invalid("this model does not support custom dimensions", "dimensions", "dimensions_not_supported");
  }
  if (row && (d < row->min_dimensions || d > row->max_dimensions)) {
    return invalid("dimensions out of range for model '" + std::string(row->id) + "': expected " +
                       std::to_string(row->min_dimensions) + "..=" + std::to_string(row->max_dimensions),
                   "dimensions", "dimensions_out_of_range");
  }
  return std::nullopt;
}

// What the steps over the input settle before a worker is asked: the texts
// (shared by every worker call, never copied), their kind, the registry
// candidates and the usage count.
struct PreparedInput {
  std::shared_ptr<const std::vector<std::string>> texts;
  std::string kind;
  std::vector<std::string> candidates;
  std::uint32_t prompt_tokens = 1;
};

// The input's classification and the refusals that follow it, the candidates
// and the word count, in the route's order. Takes the texts out of `r`.
std::variant<PreparedInput, ErrorDetail> prepare_input(EmbeddingRequest& r, const EmbeddingModelEntry* row) {
  // The order decides which refusal a client sees when several apply: the input's shape and size,
  // then media, then dimensions. Only the input is emptied by this, so the model and the
  // dimensions can still be read below.
  auto classified = classify(r.input);
  if (auto* e = std::get_if<ErrorDetail>(&classified)) return std::move(*e);
  auto& c = std::get<Classified>(classified);
  if (c.media) return media_refusal(row);
  if (r.dimensions) {
    if (auto refused = dimensions_refusal(*r.dimensions, row)) return *refused;
  }
  PreparedInput p;
  p.candidates = embedding_registry_candidates(r.model, row);
  // Must come before the texts are moved into the shared vector; counted afterwards, the list
  // would be empty and the result 1.
  p.prompt_tokens = word_count(c.texts);
  p.kind = std::move(c.kind);
  p.texts = std::make_shared<const std::vector<std::string>>(std::move(c.texts));
  return p;
}

// The answer's body: the vectors cut to the requested dimensions, encoded.
// A vector shorter than asked is refused; a body the encoder cannot write is
// answered 500 with its message.
Result<std::string, HttpResponse> answer_body(const EmbeddingRequest& r, EmbedVectors& vectors, bool base64,
                                              std::uint32_t prompt_tokens) {
  if (r.dimensions) {
    const auto d = *r.dimensions;
    // Vectors are cut in place: the first `d` numbers stay as they are, with no rescaling. Some
    // may already be cut when a shorter one is found, which does not matter because that error
    // replaces the whole answer.
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (vectors[i].size() < d) {
        return Err{error_response(invalid("backend returned embedding dimension " + std::to_string(vectors[i].size()) +
                                              " smaller than requested " + std::to_string(d) + " at index " +
                                              std::to_string(i),
                                          "dimensions", "dimensions_not_supported"))};
      }
      vectors[i].resize(d);
    }
  }
  nlohmann::ordered_json body;
  body["id"] = random_completion_id("embd-");
  body["object"] = "list";
  body["created"] = now_secs();
  body["model"] = r.model;
  body["data"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    nlohmann::ordered_json item;
    item["object"] = "embedding";
    item["index"] = i;
    item["embedding"] = vector_json(vectors[i], base64);
    body["data"].push_back(std::move(item));
  }
  // Embedding produces no completion, so the total equals the prompt count.
  body["usage"] = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 0}, {"total_tokens", prompt_tokens}};
  try {
    // The strict handler throws on text that is not valid UTF-8 instead of replacing it. The
    // client's model text is repeated in this body, so the exception is turned into an answer
    // here.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err{plain_text_response(500, e.what())};
  }
}

}  // namespace

Result<EmbeddingRequest, std::string> embedding_request_from_json(const json& body) {
  if (!body.is_object() && !body.is_array()) {
    return Err{std::string("invalid type: ") + body.type_name() + ", expected struct EmbeddingRequest"};
  }
  EmbeddingRequest r;
  const json* model = body_member(body, "model", 0);
  if (model == nullptr) return Err{std::string("missing field `model`")};
  if (!model->is_string()) return Err{std::string("model: invalid type: ") + model->type_name() + ", expected a string"};
  r.model = model->get<std::string>();
  const json* input = body_member(body, "input", 1);
  if (input == nullptr) return Err{std::string("missing field `input`")};
  auto parsed = read_input(*input);
  if (!parsed) return Err{"input: " + std::string(kUntagged)};
  r.input = std::move(*parsed);
  if (const json* f = body_member(body, "encoding_format", 2)) {
    if (!f->is_string()) return Err{std::string("encoding_format: invalid type: ") + f->type_name() + ", expected a string"};
    r.encoding_format = f->get<std::string>();
  }
  if (const json* d = body_member(body, "dimensions", 3)) {
    // The range test comes first, so the cast below loses nothing. Zero passes here and is refused
    // later with its own code.
    if (!is_u32(*d)) return Err{std::string("dimensions: invalid value: expected u32")};
    r.dimensions = static_cast<std::uint32_t>(d->get<std::uint64_t>());
  }
  // Type-checked like the other fields; the handler uses it for the log line and nothing else.
  if (const json* u = body_member(body, "user", 4)) {
    if (!u->is_string()) return Err{std::string("user: invalid type: ") + u->type_name() + ", expected a string"};
    r.user = u->get<std::string>();
  }
  return r;
}

// Builds the names to try, in order of preference: the override setting, the table row, the model
// text itself, then a fallback. A text with no row that the registry does not hold, such as
// "my-text-embedding", ends up with "bge-small" alone.
std::vector<std::string> embedding_registry_candidates(const std::string& model, const EmbeddingModelEntry* row) {
  std::vector<std::string> names;
  if (row) {
    // Names from the setting go in front of the table's and do not replace them. A setting of "a,
    // ,b" adds a and b; the blank part is skipped.
    if (auto extra = env_text(std::string(row->registry_override_env).c_str())) {
      std::string_view rest(*extra);
      for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma the length is npos and substr takes all that remains, so the
        // last name is added before the loop ends.
        const auto t = trim(rest.substr(0, comma));
        if (!t.empty()) names.emplace_back(t);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    for (auto n : row->registry_candidates) names.emplace_back(n);
  }
  const std::string m(trim(model));
  // A model text the worker scripts cannot resolve is not tried itself: its
  // fallback below is, so no worker starts for a name that cannot load.
  if (embed_registry_knows(m)) names.push_back(m);
  // An "org/repo" id names one repository: it is answered by that model or
  // by its error, never by a fallback's vectors under its name.
  const bool repository = m.find('/') != std::string::npos && embed_registry_knows(m);
  // Matching is done on the lower-case copy, while `m` keeps the client's spelling for the name
  // that is handed on.
  const std::string l = ascii_lower(m);
  const bool plain = m.size() <= 64 && std::all_of(m.begin(), m.end(), [](char ch) {
                       return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
                     });
  // The name that serves a model text the registry does not hold.
  auto fallback = [&]() -> std::string {
    // Only short texts made of letters, digits, '-' and '_' are compared with the registry, and a
    // match there wins over the substring rules below.
    if (plain && std::any_of(kEmbedRegistry.begin(), kEmbedRegistry.end(),
                             [&](const EmbedRegistryEntry& entry) { return entry.name == l; })) {
      return m;
    }
    // The first matching rule decides, so a text containing both "bge-base" and "text-embedding"
    // is served by bge-base.
    if (l.find("bge-base") != std::string::npos) return "bge-base";
    if (l.find("bge-small") != std::string::npos || l.find("text-embedding") != std::string::npos ||
        l.find("ada-002") != std::string::npos) {
      return "bge-small";
    }
    // The configured default is reached only when no rule above matched, and it is ignored unless
    // it is valid UTF-8.
    auto setting = env_text("VESMAR_EMBED_REGISTRY");
    return setting && is_valid_utf8(*setting) ? *setting : std::string("bge-small");
  };
  if (!repository) names.push_back(fallback());
  std::vector<std::string> out;
  for (auto& n : names) {
    // Drops the table's unused slots and keeps the first of any names that differ only in case, so
    // the same model is not tried twice. With "BGE-Base" from the setting and "bge-base" from the
    // table, the setting's spelling remains.
    if (n.empty()) continue;
    const auto lower = ascii_lower(n);
    if (std::any_of(out.begin(), out.end(), [&](const std::string& k) { return ascii_lower(k) == lower; })) continue;
    out.push_back(std::move(n));
  }
  return out;
}

asio::awaitable<HttpResponse> embeddings_handler(const ApiServerState& state, HttpRequest& req) {
  auto parsed = co_await run_for_body(req, [&req] { return embedding_request_from_json(req.json); });
  const FreedWithBody parsed_freed(req, parsed);
  // Returned before the counter below exists, so a body that does not parse adds nothing to the
  // telemetry.
  if (!parsed) co_return json_body_rejection(parsed.error());
  EmbeddingRequest& r = *parsed;

  const auto start = Clock::now();
  auto& telemetry = *state.embedding_telemetry;
  // Every ending below adds the request and its duration; errors add one more.
  struct Count {
    EmbeddingTelemetry& t;
    Clock::time_point start;
    // Starts as false and is set at the very end, so early returns, exceptions and a cancelled
    // coroutine are all counted as errors by the destructor without any code of their own.
    bool success = false;
    ~Count() {
      t.total_requests.fetch_add(1);
      t.total_latency_ms.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
      if (!success) t.total_errors.fetch_add(1);
    }
  } count{telemetry, start};

  // Comes before the gate, so a caller whose key is refused does not take a turn or wait for one.
  auto principal = co_await authorize_request(state, req, KeyPermission::Inference);
  if (!principal) co_return error_response(principal.error());
  // The request's ticket: its worker calls are entered with it. A request
  // read after the program's stop began gets none, and one whose call the
  // stop refuses or cuts (past the grace) hears the same answer.
  const auto accepted = accept_program_work();
  if (!accepted) co_return error_response(shutting_down());
  // A request that waits for the gate when the server stops is in flight: the
  // stop leaves the gate open, so its turn may come within the stop's grace;
  // past it, the drain cancels it.
  auto gate = co_await state.embedding_gate->acquire(1, AsyncSemaphore::Clock::time_point::max());
  // The permit stays in this local until the handler ends, so the turn covers the worker calls and
  // the building of the answer.
  if (!gate) throw boost::system::system_error(asio::error::operation_aborted);
  // Admission is asked with fixed figures, since the texts have not been classified or counted at
  // this point.
  auto admitted = co_await admit_counted(state, 256, 256);
  if (auto* rejection = std::get_if<AdmissionRejection>(&admitted)) {
    co_return error_response(admission_rejection_error(*state.admission, *rejection));
  }

  bool base64 = false;
  // A missing or blank format means float. Case and outer white space are ignored, but the error
  // message repeats the trimmed text as the client spelled it.
  const std::string format(trim(r.encoding_format.value_or("")));
  if (!format.empty()) {
    const auto lower = ascii_lower(format);
    if (lower != "float" && lower != "base64") {
      co_return error_response(invalid("encoding_format must be 'float' or 'base64', got '" + format + "'",
                                       "encoding_format", "invalid_encoding_format"));
    }
    base64 = lower == "base64";
  }

  // Null is not an error: a model outside the table goes on with its own name or a fallback, and
  // is reported as "generic" below.
  const EmbeddingModelEntry* row = find_embedding_model(r.model);
  if (row && switched_off(row->rollout_enable_env)) {
    co_return error_response(invalid("model '" + std::string(row->id) +
                                         "' is currently disabled by rollout policy (set " +
                                         std::string(row->rollout_enable_env) + "=1 to enable)",
                                     "model", "model_rollout_disabled"));
  }
  // Every step over the texts runs on the body pool when the body is large.
  auto prepared = co_await run_for_body(req, [&r, row] { return prepare_input(r, row); });
  const FreedWithBody prepared_freed(req, prepared);
  if (auto* e = std::get_if<ErrorDetail>(&prepared)) co_return error_response(*e);
  // From here on the texts live in `input`; those in `r.input` have been moved out and must not be
  // read.
  const auto& input = std::get<PreparedInput>(prepared);
  const std::uint64_t secs = timeout_secs();
  // Set after the waits for the gate and admission, so they do not use it up. It covers all
  // candidates together: with 240 seconds, a first candidate that fails after 200 leaves 40 for
  // the rest.
  const auto deadline = deadline_after_secs(secs);

  using namespace asio::experimental::awaitable_operators;
  // Without `failure`, the vectors and the name that produced them are valid; with it, the other
  // two are empty.
  struct LoopOutcome {
    EmbedVectors vectors;
    std::string registry;
    std::optional<std::string> failure;
  };
  auto loop = [&]() -> asio::awaitable<LoopOutcome> {
    std::vector<std::string> tried;
    std::optional<std::string> last;
    for (const auto& candidate : input.candidates) {
      const std::string name(trim(candidate));
      if (name.empty()) continue;
      tried.push_back(name);
      // Candidates run one after another, never side by side. Passing the texts copies a shared
      // pointer, not the strings.
      auto got = co_await embed_call(input.texts, candidate, deadline, accepted.ticket());
      if (got) co_return LoopOutcome{std::move(got).value(), candidate, std::nullopt};
      // A later failure overwrites the earlier one, so the final message lists each name tried but
      // gives only the last error.
      last = std::move(got).error();
      // No other candidate runs once the program's stop refused or cut the call.
      if (last->starts_with(kExchangesStopped)) co_return LoopOutcome{{}, {}, last};
    }
    std::string list;
    for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
    co_return LoopOutcome{{}, {}, "all embedding registry candidates failed (tried: " +
                                       (tried.empty() ? "<none>" : list) + "): " + last.value_or("unknown error")};
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // Index 0 is the loop, index 1 the timer. When one finishes the other is cancelled, which makes
  // embed_call set its flag, and both have ended before this await returns. That is why the loop
  // may refer to locals of this handler.
  auto raced = co_await (loop() || timer.async_wait(asio::use_awaitable));
  // The worker's side watches the same deadline and may answer a moment before
  // the timer fires: a failure once the deadline has passed is the time-out.
  const bool timed_out =
      raced.index() == 1 || (std::get<0>(raced).failure && Clock::now() >= deadline);
  // Must be tested before the loop's result is taken out, because that result does not exist when
  // the timer won.
  if (timed_out) {
    // The worker's lateness, not the client's request: a time-out (504).
    co_return error_response(ErrorDetail{"Embedding IPC timed out after " + std::to_string(secs) +
                                             "s (set VESMAR_EMBED_TIMEOUT_SECS to adjust)",
                                         "timeout", "model", "embedding_backend_timeout"});
  }
  auto outcome = std::get<0>(std::move(raced));
  // Separated from other failures so that a stopping server is reported as unavailable and not as
  // an invalid request.
  if (outcome.failure && outcome.failure->starts_with(kExchangesStopped)) co_return error_response(shutting_down());
  if (outcome.failure) {
    co_return error_response(invalid("Embedding failed: " + *outcome.failure, "model", "embedding_backend_failed"));
  }
  const std::string& registry = outcome.registry;
  // The vectors the worker gave are answered: their body is built without a
  // wait for a place on the body pool or a thread of the long pool.
  auto built = co_await run_for_answer(
      req, [&r, &outcome, base64, &input] { return answer_body(r, outcome.vectors, base64, input.prompt_tokens); });
  // The success flag is still false here, so a vector that is too short or a body that cannot be
  // written counts as an error.
  if (!built) co_return std::move(built).error();
  auto response = typed_body_response(std::string(kContentTypeJson), std::move(built).value());
  const std::string capability = row ? std::string(row->id) : "generic";
  auto header = [&](const char* name, const std::string& value) {
    // The registry name can come from a setting or from the client's model text. A value unfit for
    // a header is left out, and the answer goes out without that header.
    if (is_visible_header_text(value)) response.add_header(name, value);
  };
  header("x-vesmar-embedding-source", "mlx");
  header("x-vesmar-embedding-registry", registry);
  header("x-vesmar-embedding-capability", capability);
  header("x-vesmar-embedding-compat-level", "L2");
  if (r.dimensions) header("x-vesmar-embedding-dimensions", std::to_string(*r.dimensions));
  header("x-vesmar-embedding-input-kind", input.kind);
  log::info("tarvel::embed", "embedding request handled",
            log::Fields{{"model", loggable_text(r.model)},
             {"capability", capability},
             {"source", "mlx"},
             {"registry", loggable_text(registry)},
             {"user", loggable_text(r.user.value_or(""))},
             {"requested_dimensions", r.dimensions ? std::to_string(*r.dimensions) : std::string()},
             {"input_kind", input.kind},
             {"item_count", static_cast<std::uint64_t>(input.texts->size())}});
  // Set once nothing but the counting is left. A request with three texts adds 1 to the successes
  // and 3 to the items here, and the destructor adds the request itself and its duration.
  count.success = true;
  telemetry.total_success.fetch_add(1);
  telemetry.total_items.fetch_add(input.texts->size());
  co_return response;
}

}  // namespace norvix
