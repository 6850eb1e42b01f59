/*
 * Stores each distinct pattern once, with its routes by method beneath it, and resolves a request
 * in three steps: choose the pattern, choose the method's route, decode the parameters. An
 * all-literal path is found by binary search; any other path is split into segments and compared
 * with every pattern. Patterns and paths go through the same splitter, so their segments line up
 * by index. Registration fills both tables and has to be finished before lookups run concurrently,
 * because nothing here locks.
 */
#include "server/http/router.h"

#include <algorithm>
#include <cassert>

#include <boost/container/small_vector.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace norvix {

namespace {
// Paths of the routes have a few segments; a lookup keeps them on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments split_segments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; empty segments are kept so "//x" never matches "/x".
  Segments out;
  // Only one leading slash goes, so "//x" gives {"", "x"}. The loop below pushes at least one
  // segment even for an empty path, which callers rely on when they use back() or end() - 1.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

struct Router::Pattern {
  std::string text;
  // A literal matches itself; a parameter one non-empty segment; a rest
  // parameter (last only) the rest of the path.
  enum class Kind { Literal, Param, Rest };
  // The order of the kinds is the order of precedence: find() compares them with `>`, so
  // reordering them changes which pattern wins.
  struct Segment {
    std::string text;  // literal, or the parameter name
    Kind kind = Kind::Literal;
  };
  std::vector<Segment> segments;
  std::vector<Route> routes;  // one per method, in registration order
};

// Defaulted here, where Pattern is complete, because destroying the unique_ptrs in `patterns_`
// needs the full type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler, BodyKind body,
                    bool watch_client) {
  Pattern* target = nullptr;
  for (auto& p : patterns_) {
    if (p->text == pattern) target = p.get();
  }
  if (target == nullptr) {
    auto p = std::make_unique<Pattern>();
    p->text = std::string(pattern);
    for (auto seg : split_segments(pattern)) {
      // front() on an empty segment is undefined, so an empty one gets a zero lead and counts as a
      // literal.
      const char lead = seg.empty() ? '\0' : seg.front();
      const auto kind = lead == ':' ? Pattern::Kind::Param : lead == '*' ? Pattern::Kind::Rest : Pattern::Kind::Literal;
      p->segments.push_back({std::string(kind == Pattern::Kind::Literal ? seg : seg.substr(1)), kind});
    }
    assert(std::none_of(p->segments.begin(), p->segments.end() - 1,
                        [](const auto& seg) { return seg.kind == Pattern::Kind::Rest; }) &&
           "a rest parameter ends its pattern");
    target = p.get();
    if (std::all_of(p->segments.begin(), p->segments.end(),
                    [](const auto& seg) { return seg.kind == Pattern::Kind::Literal; })) {
      // The view points into the Pattern's own text. The Pattern stays at its heap address when
      // its unique_ptr moves, so the entry survives growth of `patterns_` and a move of the
      // router.
      const std::pair<std::string_view, const Pattern*> entry{p->text, p.get()};
      // Inserting at the upper bound keeps the list sorted, as the binary search in find()
      // requires.
      literals_.insert(std::upper_bound(literals_.begin(), literals_.end(), entry,
                                        [](const auto& a, const auto& b) { return a.first < b.first; }),
                       entry);
    }
    patterns_.push_back(std::move(p));
  }
  for (const auto& r : target->routes) {
    assert(r.method != method && "route registered twice");
    (void)r;
  }
  // Growing this vector can move its Route objects, so pointers from find() or routes() hold only
  // once registration is over.
  target->routes.push_back(Route{std::string(method), std::string(pattern), body, std::move(handler), watch_client, {}});
  return *this;
}

// The route must have been added first, with exactly the same pattern text; a second call replaces
// the earlier check.
Router& Router::check_head(std::string_view method, std::string_view pattern, HeadCheck check) {
  [[maybe_unused]] bool found = false;
  for (auto& p : patterns_) {
    if (p->text != pattern) continue;
    for (auto& r : p->routes) {
      if (r.method != method) continue;
      r.head_check = std::move(check);
      found = true;
    }
  }
  assert(found && "head check for a route that is not registered");
  return *this;
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  for (const auto& p : patterns_) {
    for (const auto& r : p->routes) out.push_back(&r);
  }
  return out;
}

namespace {

// Whether the path's segments fit the pattern's.
bool matches_path(const Router::Pattern& p, const Segments& segments) {
  const bool rest = p.segments.back().kind == Router::Pattern::Kind::Rest;
  if (rest ? segments.size() < p.segments.size() : segments.size() != p.segments.size()) return false;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const auto& seg = p.segments[i];
    // For a rest parameter only the first segment it takes must be non-empty; later ones are not
    // looked at.
    const bool fits = seg.kind == Router::Pattern::Kind::Literal ? seg.text == segments[i] : !segments[i].empty();
    if (!fits) return false;
  }
  return true;
}

// The raw path from its segment `index` (counted from 0) to its end.
std::string_view rest_of(std::string_view raw_path, std::size_t index) {
  std::size_t at = raw_path.starts_with('/') ? 1 : 0;
  // Relies on matches_path() having shown that enough segments exist, else find() would return
  // npos. For "/v1/models/org/tiny" and index 2, `at` goes 1, 4, 11, leaving "org/tiny".
  for (std::size_t i = 0; i < index; ++i) at = raw_path.find('/', at) + 1;
  return raw_path.substr(at);
}

}  // namespace

RouteLookup Router::find(std::string_view method, std::string_view raw_path) const {
  RouteLookup out;
  Segments segments;  // of the path, when it is matched against every pattern
  const Pattern* best = nullptr;
  const auto literal = std::lower_bound(literals_.begin(), literals_.end(), raw_path,
                                        [](const auto& entry, std::string_view path) { return entry.first < path; });
  if (literal != literals_.end() && literal->first == raw_path) best = literal->second;
  if (best == nullptr) {
    segments = split_segments(raw_path);
    // The best pattern has a literal wherever another matching pattern has a
    // parameter first, and a parameter wherever another has a rest parameter.
    for (const auto& p : patterns_) {
      if (!matches_path(*p, segments)) continue;
      if (best == nullptr) {
        best = p.get();
        continue;
      }
      // The first position where the kinds differ decides. For "/v1/models/tiny", `:model_id`
      // beats `*model_id` at index 2 whichever was registered first; with no difference the
      // earlier pattern stays.
      for (std::size_t i = 0; i < std::min(best->segments.size(), p->segments.size()); ++i) {
        if (best->segments[i].kind != p->segments[i].kind) {
          if (best->segments[i].kind > p->segments[i].kind) best = p.get();
          break;
        }
      }
    }
  }
  if (best == nullptr) return out;

  const Route* route = nullptr;
  for (const auto& r : best->routes) {
    // GET is a provisional answer to HEAD: it is taken only while no route is set, and an exact
    // match overwrites it, so registration order does not matter.
    if (r.method == method || (method == "HEAD" && r.method == "GET" && route == nullptr)) route = &r;
  }
  // An explicit HEAD route would win over GET; none is registered today.
  if (route == nullptr) {
    out.outcome = RouteLookup::Outcome::MethodNotAllowed;
    for (const auto& r : best->routes) {
      if (!out.allow.empty()) out.allow += ',';
      out.allow += r.method;
      if (r.method == "GET") out.allow += ",HEAD";
    }
    return out;
  }

  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const auto& seg = best->segments[i];
    // A hit in `literals_` has only literal segments, so `segments`, left empty in that case, is
    // never indexed below.
    if (seg.kind == Pattern::Kind::Literal) continue;
    auto decoded = percent_decode_utf8(seg.kind == Pattern::Kind::Rest ? rest_of(raw_path, i) : segments[i]);
    if (!decoded) {
      out.outcome = RouteLookup::Outcome::BadParam;
      out.detail = "Invalid URL: Invalid UTF-8 in `" + seg.text + "`";
      // Drops the parameters decoded before the bad one, so a failed lookup carries none.
      out.params.clear();
      return out;
    }
    out.params.emplace_back(seg.text, std::move(*decoded));
  }
  out.outcome = RouteLookup::Outcome::Found;
  out.route = route;
  return out;
}

std::optional<std::string> percent_decode_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" or "%zz" is copied as it
    // stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit_value(raw[i + 1]);
      int lo = hex_digit_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  // Checked on the whole result, because one character may span several escapes: "%C3%A9" is valid
  // only once both bytes are joined, and "%FF" fails.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace norvix
