#include "server/tokenizer_size.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/small_file.h"

namespace norvix {
namespace {

// Released tokenizer.json files reach a few tens of MiB (large vocabularies
// with merges); anything larger is not read.
constexpr std::size_t kMaxTokenizerBytes = 64u << 20;
// The ids sit three levels deep; the walk stops long before a deep file
// could cost anything.
constexpr std::size_t kMaxDepth = 64;

// Walks a tokenizer.json without building it: the ids of "model"."vocab"
// (an object of piece to id, or a Unigram list whose place is the id) and the
// "id" of each "added_tokens" entry.
class TokenizerIds : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> size() const {
    if (!seen_) return std::nullopt;
    return std::max(listed_, largest_ + 1);
  }

  bool null() override { return entry(); }
  bool boolean(bool) override { return entry(); }
  bool number_integer(number_integer_t) override { return entry(); }
  bool number_unsigned(number_unsigned_t v) override {
    entry();
    if (at_id()) {
      largest_ = seen_ ? std::max(largest_, v) : v;
      seen_ = true;
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return entry(); }
  bool string(string_t&) override { return entry(); }
  bool binary(binary_t&) override { return entry(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only the keys of the first two levels and of an added token are looked at.
    if (frames_.size() <= 3) frames_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::string key;
  };

  bool in_vocab() const {
    return frames_.size() == 3 && frames_[0].key == "model" && frames_[1].object && frames_[1].key == "vocab";
  }
  // A number that is an id: a vocabulary entry's value, or an added token's "id".
  bool at_id() const {
    if (in_vocab()) return frames_[2].object;
    return frames_.size() == 3 && frames_[0].key == "added_tokens" && !frames_[1].object && frames_[2].object &&
           frames_[2].key == "id";
  }
  // A value begins in the innermost container: in a Unigram list it is the next piece.
  bool entry() {
    if (in_vocab() && !frames_[2].object) {
      ++listed_;
      seen_ = true;
    }
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    entry();
    frames_.push_back(Frame{object, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  std::uint64_t largest_ = 0;
  std::uint64_t listed_ = 0;
  bool seen_ = false;
};

struct Known {
  std::int64_t bytes = 0;
  std::int64_t changed_ns = 0;
  std::optional<std::uint64_t> size;
};

// Results per file, kept while the file stays the same size and age: a large
// tokenizer.json is walked once, not per request. The table is never
// destroyed, so a thread still checking a request at exit finds it whole.
constinit std::mutex g_known_mu;
constinit std::map<std::string, Known>* g_known = nullptr;  // guarded by g_known_mu
constexpr std::size_t kMaxKnown = 64;
// One file is read at a time: requests that arrive together for a new model
// wait for its one walk instead of each holding a copy of the file.
constinit std::mutex g_reading_mu;

std::optional<Known> known_as(const std::string& path, const Known& now) {
  std::lock_guard l(g_known_mu);
  if (g_known == nullptr) return std::nullopt;
  const auto it = g_known->find(path);
  if (it == g_known->end() || it->second.bytes != now.bytes || it->second.changed_ns != now.changed_ns) {
    return std::nullopt;
  }
  return it->second;
}

void remember(const std::string& path, const Known& known) {
  std::lock_guard l(g_known_mu);
  if (g_known == nullptr) g_known = new std::map<std::string, Known>;
  if (g_known->size() >= kMaxKnown && !g_known->contains(path)) g_known->clear();
  (*g_known)[path] = known;
}

}  // namespace

std::optional<std::uint64_t> tokenizer_size_of(std::string_view tokenizer_json) {
  TokenizerIds ids;
  if (!nlohmann::json::sax_parse(tokenizer_json.begin(), tokenizer_json.end(), &ids)) return std::nullopt;
  return ids.size();
}

std::optional<std::uint64_t> tokenizer_size(const std::string& model_dir) {
  const auto path = (std::filesystem::path(model_dir) / "tokenizer.json").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Known now{static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, std::nullopt};
  if (auto known = known_as(path, now)) return known->size;
  std::lock_guard reading(g_reading_mu);
  if (auto known = known_as(path, now)) return known->size;
  Known known = now;
  if (const auto text = platform::read_small_file_or_none(path, kMaxTokenizerBytes)) known.size = tokenizer_size_of(*text);
  remember(path, known);
  return known.size;
}

}  // namespace norvix
