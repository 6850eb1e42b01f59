/*
 * Turns chat messages, options and a profile into request JSON, and a worker's JSON back into
 * replies, stream lines, reports and cancel verdicts. Both request builders share build_request,
 * which returns an exception as an error value. The reply readers test a member's type before
 * reading it, so a malformed member leads to a fallback or an unset field. A successful reply or
 * done line also fills the caller's report cell, under its lock. quick_tagged_delta accepts one
 * exact line form without a JSON tree and leaves other lines to the full parse.
 */
#include "inference/ipc_messages.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/json_numbers.h"
#include "base/json_optional.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/sampling_range.h"

namespace norvix {
namespace {

using ojson = nlohmann::ordered_json;

// A 32-bit float as the JSON number of its shortest decimal form (so 0.7f is
// written 0.7, not 0.699999988...); a value that is not finite is null.
template <class J>
J float32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  // to_chars gives the shortest digits that read back as the same float, and writes no terminator.
  // The buffer leaves ample room for the one that strtod needs.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// JSON has no NaN or infinity, so such a logit_bias value is sent as null under its key.
template <class J>
J double_json(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

template <class J>
J file_part_json(const IpcFilePart& f) {
  J o = J::object();
  o["kind"] = f.kind;
  o["mime"] = f.mime;
  o["data"] = f.data;
  if (f.name) o["name"] = *f.name;
  return o;
}

// The type argument decides the key order: ordered_json keeps role, content, files as inserted,
// while nlohmann::json sorts them into content, files, role.
template <class J>
J message_json(const IpcChatMessage& m) {
  J o = J::object();
  o["role"] = m.role;
  o["content"] = m.content;
  // A list that is set but empty is still written, as []; only an unset one leaves the member out.
  if (m.files) {
    J files = J::array();
    for (const auto& f : *m.files) files.push_back(file_part_json<J>(f));
    o["files"] = std::move(files);
  }
  return o;
}

Result<std::string, std::string> build_request(const IpcChatInput& in, const EffectiveMlxProfile& p, bool stream) {
  try {
    ojson o = ojson::object();
    ojson msgs = ojson::array();
    for (const auto& m : in.messages) msgs.push_back(message_json<ojson>(m));
    o["messages"] = std::move(msgs);
    o["model_path"] = json_or_null(in.model_path);
    o["max_tokens"] = in.max_tokens;
    // Written only for a stream; the plain request has no such member, not a false one.
    if (stream) o["stream"] = true;
    if (p.kv_bits) o["kv_bits"] = *p.kv_bits;
    if (p.kv_group_size) o["kv_group_size"] = *p.kv_group_size;
    if (p.quantized_kv_start) o["quantized_kv_start"] = *p.quantized_kv_start;
    if (in.ui_lang) o["ui_lang"] = *in.ui_lang;
    const auto& opt = in.options;
    if (opt.temperature) o["temperature"] = float32_json<ojson>(*opt.temperature);
    if (opt.top_p) o["top_p"] = float32_json<ojson>(*opt.top_p);
    // Empty stop texts are dropped first: ["", "END"] is sent as ["END"], and [""] sends no stop
    // member.
    if (auto stop = filtered_stop(opt)) o["stop"] = *stop;
    if (opt.logit_bias && !opt.logit_bias->empty()) {
      // The map's keys are unique and sorted already: appending each member
      // keeps the build linear where a keyed insert searches every member.
      ojson bias = ojson::object();
      // The object type of ordered_json is a vector of pairs, which is why reserve and a plain
      // append work. The append skips the duplicate check, so the source must have unique keys, as
      // std::map does.
      auto& members = bias.get_ref<ojson::object_t&>();
      members.reserve(opt.logit_bias->size());
      for (const auto& [k, v] : *opt.logit_bias) members.emplace_back(k, double_json<ojson>(v));
      o["logit_bias"] = std::move(bias);
    }
    if (opt.frequency_penalty) o["frequency_penalty"] = float32_json<ojson>(*opt.frequency_penalty);
    if (opt.presence_penalty) o["presence_penalty"] = float32_json<ojson>(*opt.presence_penalty);
    if (p.max_kv_size) o["max_kv_size"] = *p.max_kv_size;
    if (p.cpu_thread_count) o["mlx_cpu_threads"] = *p.cpu_thread_count;
    if (p.random_seed) o["mlx_random_seed"] = *p.random_seed;
    std::string out;
    out.reserve(128);
    // Indent -1 puts the request on one line, with line breaks inside strings escaped. Non-ASCII
    // text stays as UTF-8. The strict handler throws on bytes that are not UTF-8, so such a
    // message ends as an Err here instead of being sent altered.
    out = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return out;
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// `field` names the sampling number whose range is checked as well.
std::optional<float> opt_float(const nlohmann::json& v, std::string_view field = {}) {
  if (v.is_null()) return std::nullopt;
  // A numeric string such as "0.5" or a boolean is refused, not converted.
  if (!v.is_number()) throw std::runtime_error("expected a number");
  const auto value = json_f32(v);
  if (!value) throw std::runtime_error("invalid value: floating point `" + v.dump() + "`, expected f32");
  // The range is judged on the double as received, not on the narrowed float: 1.00000001 becomes
  // 1.0f, and rounding must not hide that it was above 1.
  if (auto refusal = sampling_range_error(field, v.get<double>())) throw std::runtime_error(*refusal);
  return value;
}

}  // namespace

Result<IpcGenerationOptions, std::string> parse_generation_options(const nlohmann::json& value) {
  IpcGenerationOptions o;
  if (value.is_null()) return o;
  try {
    // One reader serves both shapes, so each option needs its key and its array position to agree.
    // A short array leaves the rest unset: [0.7] sets only the temperature. A value that is
    // neither shape throws at the first call.
    auto get = [&](const char* key, std::size_t index) -> nlohmann::json {
      if (value.is_object()) return value.contains(key) ? value.at(key) : nlohmann::json();
      if (value.is_array()) return index < value.size() ? value.at(index) : nlohmann::json();
      throw std::runtime_error("options must be an object or an array");
    };
    o.temperature = opt_float(get("temperature", 0), "temperature");
    o.top_p = opt_float(get("topP", 1), "top_p");
    // The conversion throws if the value is not an array or an element is not a string. One bad
    // member therefore refuses the whole set of options, and no partly filled result gets out.
    if (auto s = get("stop", 2); !s.is_null()) o.stop = s.get<std::vector<std::string>>();
    if (auto b = get("logitBias", 3); !b.is_null()) o.logit_bias = b.get<std::map<std::string, double>>();
    o.frequency_penalty = opt_float(get("frequencyPenalty", 4));
    o.presence_penalty = opt_float(get("presencePenalty", 5));
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  return o;
}

Result<std::string, std::string> build_ipc_request(const IpcChatInput& input, const EffectiveMlxProfile& profile) {
  return build_request(input, profile, false);
}

Result<std::string, std::string> build_ipc_stream_request(const IpcChatInput& input,
                                                          const EffectiveMlxProfile& profile) {
  return build_request(input, profile, true);
}

nlohmann::json messages_as_map_json(const std::vector<IpcChatMessage>& messages) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& m : messages) arr.push_back(message_json<nlohmann::json>(m));
  return arr;
}

std::optional<std::vector<std::string>> filtered_stop(const IpcGenerationOptions& options) {
  if (!options.stop) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& s : *options.stop)
    if (!s.empty()) kept.push_back(s);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<RoleContent> clone_role_content_pairs(const std::vector<IpcChatMessage>& messages) {
  std::vector<RoleContent> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.emplace_back(m.role, m.content);
  return out;
}

void IpcReportCell::set(IpcGenerationReport report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

// Returns a copy made under the lock, so a later set cannot change what the caller holds. Before
// the first set it is a report with nothing in it.
IpcGenerationReport IpcReportCell::get() const {
  std::lock_guard lock(mu_);
  return report_;
}

IpcGenerationReport generation_report_of(const nlohmann::json& line) {
  IpcGenerationReport out;
  if (!line.is_object()) return out;
  // The range is tested before the cast, since 4294967296 would otherwise narrow to 0. Parsed -1
  // and 12.0 are not unsigned and stay unset; so does a JSON value built in C++ from a signed int.
  auto count = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  };
  if (auto it = line.find("finish_reason"); it != line.end() && it->is_string()) {
    const auto& reason = it->get_ref<const std::string&>();
    // Other reasons are left unset here, although interpret_stream_line passes on whatever string
    // a done line carries.
    if (reason == "stop" || reason == "length") out.finish_reason = reason;
  }
  out.prompt_tokens = count("prompt_tokens");
  out.completion_tokens = count("completion_tokens");
  return out;
}

IpcReplyOutcome interpret_ipc_reply(const nlohmann::json& reply, IpcReportCell* report) {
  IpcReplyOutcome out;
  // Only the boolean true counts as success; "ok": 1 or a reply that is not an object takes the
  // error path below.
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  if (ok) {
    if (reply.contains("text") && reply["text"].is_string()) {
      out.ok = true;
      out.text = reply["text"].get<std::string>();
      // Reached only with a text in hand, so a failed reply leaves the caller's cell as it was.
      if (report != nullptr) report->set(generation_report_of(reply));
    } else {
      out.error = "响应缺少 text";
    }
    return out;
  }
  auto text_member = [&](const char* key, const char* fallback) {
    if (reply.is_object() && reply.contains(key) && reply[key].is_string()) return reply[key].get<std::string>();
    return std::string(fallback);
  };
  // A missing or mistyped member falls back on its own: {"ok": false, "error_code": "worker_load"}
  // gives "worker_load|unknown", and a bare number gives "ipc_error|unknown".
  out.code = text_member("error_code", "ipc_error");
  out.error = out.code + "|" + text_member("error", "unknown");
  return out;
}

// Tests presence, not values: "done": false beside "progress" is enough to make this false.
bool is_progress_line(const nlohmann::json& line) {
  return line.is_object() && line.contains("progress") && !line.contains("ok") && !line.contains("done");
}

CancelAnswer cancel_answer_of(const nlohmann::json& line, std::optional<std::string_view> rid) {
  if (!line.is_object()) return CancelAnswer::OtherExchange;
  const auto is_true = [&](const char* key) {
    const auto it = line.find(key);
    return it != line.end() && it->is_boolean() && it->get<bool>();
  };
  // An "ok" of whatever value ends an exchange, but "done" must be true.
  const bool terminal = line.contains("ok") || is_true("done");
  if (!terminal) return CancelAnswer::Pending;
  const auto it = line.find("rid");
  // A batch accepts only a line with no rid at all; a lone exchange needs its own rid as a string.
  const bool ours = rid ? it != line.end() && it->is_string() && it->get_ref<const std::string&>() == *rid
                        : it == line.end();
  // Ownership is settled before "cancelled" is read, so another exchange's cancelled line is not
  // taken for ours.
  if (!ours) return CancelAnswer::OtherExchange;
  if (is_true("cancelled")) return CancelAnswer::Answered;
  const auto ok = line.find("ok");
  // A done line without "ok" is not a failure and counts as answered.
  const bool failed = ok != line.end() && !(ok->is_boolean() && ok->get<bool>());
  if (!failed) return CancelAnswer::Answered;
  // An error the exchange met before the worker read the cancel says so: it
  // is the exchange's own answer, and the worker is in step. A batch's answer
  // names no exchange, so its error stays one in place of the cancelled rows.
  const bool before_cancel = rid && is_true("before_cancel");
  return before_cancel ? CancelAnswer::Answered : CancelAnswer::NotCancelled;
}

std::string_view without_progress_lines(std::string_view out) {
  for (;;) {
    const auto nl = out.find('\n');
    // Text without a line break is returned whole, even if it is a progress line, so the reply
    // parser always has something to judge.
    if (nl == std::string_view::npos) return out;
    const auto line = trim(out.substr(0, nl));
    if (!line.empty()) {
      try {
        if (!is_progress_line(parse_json_bounded(line))) return out;
      } catch (const std::exception&) {
        return out;  // not a line of its own: the reply parser reports it
      }
    }
    // Blank lines are dropped as well. The result is a view into the caller's buffer, which must
    // outlive it.
    out.remove_prefix(nl + 1);
  }
}

IpcStreamLine interpret_stream_line(const nlohmann::json& line, IpcReportCell* report) {
  IpcStreamLine out;
  if (!line.is_object()) return out;
  auto is_bool = [&](const char* key, bool want) {
    return line.contains(key) && line[key].is_boolean() && line[key].get<bool>() == want;
  };
  if (is_bool("ok", false)) {
    out.kind = IpcStreamLine::Kind::Error;
    out.code = line.contains("error_code") && line["error_code"].is_string() ? line["error_code"].get<std::string>()
                                                                           : "ipc_error";
    out.message = line.contains("error") && line["error"].is_string() ? line["error"].get<std::string>() : "unknown";
    return out;
  }
  if (is_bool("done", true)) {
    out.kind = IpcStreamLine::Kind::Done;
    if (line.contains("finish_reason") && line["finish_reason"].is_string())
      out.finish_reason = line["finish_reason"].get<std::string>();
    if (line.contains("generation_tps") && line["generation_tps"].is_number())
      out.generation_tps = line["generation_tps"].get<double>();
    if (report != nullptr) report->set(generation_report_of(line));
    return out;
  }
  // An empty delta leaves the line Ignored, so a Delta always carries text.
  if (line.contains("delta") && line["delta"].is_string() && !line["delta"].get_ref<const std::string&>().empty()) {
    out.kind = IpcStreamLine::Kind::Delta;
    out.delta = line["delta"].get<std::string>();
  }
  return out;
}

namespace {

// The JSON string body at `in` up to its closing quote, unescaped into `out`;
// `in` is left after the quote. False for anything the quick road leaves to
// the full parser.
bool quick_string(std::string_view& in, std::string& out) {
  // Start of the run not yet copied. For a\nb" the loop appends "a" at the backslash, then the
  // line break, then "b" at the quote.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '"') {
      out.append(in.data() + plain, i - plain);
      in.remove_prefix(i + 1);
      return true;
    }
    if (c != '\\') continue;
    out.append(in.data() + plain, i - plain);
    if (i + 1 >= in.size()) return false;
    switch (in[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 >= in.size() || in[i + 1] != '0' || in[i + 2] != '0') return false;
        const int hi = hex_digit_value(in[i + 3]), lo = hex_digit_value(in[i + 4]);
        if (hi < 0 || lo < 0 || hi > 7) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 4;
        break;
      }
      default:
        return false;
    }
    plain = i + 1;
  }
  return false;
}

}  // namespace

std::optional<TaggedDelta> quick_tagged_delta(std::string_view line) {
  constexpr std::string_view kRid = R"({"rid":")";
  constexpr std::string_view kDelta = R"(,"delta":")";
  if (!line.starts_with(kRid)) return std::nullopt;
  line.remove_prefix(kRid.size());
  const auto quote = line.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  TaggedDelta out{line.substr(0, quote), {}};
  // The rid is returned as a view into the line and cannot be unescaped. A backslash could also
  // mean that the quote found was not the closing one.
  if (out.rid.find('\\') != std::string_view::npos || !is_valid_utf8(out.rid)) return std::nullopt;
  for (const char c : out.rid)
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  line.remove_prefix(quote + 1);
  if (!line.starts_with(kDelta)) return std::nullopt;
  line.remove_prefix(kDelta.size());
  // Nothing may follow the closing brace, not even a space. A failed quick_string can leave half a
  // text in out.delta, which is dropped with the result.
  if (!quick_string(line, out.delta) || line != "}" || !is_valid_utf8(out.delta)) return std::nullopt;
  return out;
}

}  // namespace norvix
