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
  struct Segment {
    std::string text;  // literal, or the parameter name
    bool param = false;
  };
  std::vector<Segment> segments;
  std::vector<Route> routes;  // one per method, in registration order
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler, BodyKind body) {
  return add(method, pattern, std::move(handler), body, body != BodyKind::None);
}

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
      bool is_param = !seg.empty() && seg.front() == ':';
      p->segments.push_back({std::string(is_param ? seg.substr(1) : seg), is_param});
    }
    target = p.get();
    if (std::none_of(p->segments.begin(), p->segments.end(), [](const auto& seg) { return seg.param; })) {
      const std::pair<std::string_view, const Pattern*> entry{p->text, p.get()};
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
  target->routes.push_back(Route{std::string(method), std::string(pattern), body, std::move(handler), watch_client, {}});
  return *this;
}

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

RouteLookup Router::find(std::string_view method, std::string_view raw_path) const {
  RouteLookup out;
  Segments segments;  // of the path, when it is matched against every pattern
  const Pattern* best = nullptr;
  const auto literal = std::lower_bound(literals_.begin(), literals_.end(), raw_path,
                                        [](const auto& entry, std::string_view path) { return entry.first < path; });
  if (literal != literals_.end() && literal->first == raw_path) best = literal->second;
  if (best == nullptr) {
    segments = split_segments(raw_path);
    // The best pattern has a literal wherever another matching pattern has a parameter first.
    for (const auto& p : patterns_) {
      if (p->segments.size() != segments.size()) continue;
      bool matches = true;
      for (std::size_t i = 0; i < segments.size() && matches; ++i) {
        const auto& seg = p->segments[i];
        matches = seg.param ? !segments[i].empty() : seg.text == segments[i];
      }
      if (!matches) continue;
      if (best == nullptr) {
        best = p.get();
        continue;
      }
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (best->segments[i].param != p->segments[i].param) {
          if (best->segments[i].param) best = p.get();
          break;
        }
      }
    }
  }
  if (best == nullptr) return out;

  const Route* route = nullptr;
  for (const auto& r : best->routes) {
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

  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = best->segments[i];
    if (!seg.param) continue;
    auto decoded = percent_decode_utf8(segments[i]);
    if (!decoded) {
      out.outcome = RouteLookup::Outcome::BadParam;
      out.detail = "Invalid URL: Invalid UTF-8 in `" + seg.text + "`";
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
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace norvix
