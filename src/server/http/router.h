// The route table: method + path pattern -> handler.
//
// Patterns are literal segments, `:name` parameters ("/v1/models/:model_id")
// and, as the last segment, a `*name` parameter that takes the rest of the
// path, slashes included ("/v1/models/*model_id" takes "org/tiny"). Matching
// runs on the raw path, so "%2F" stays inside one segment; parameters are
// percent-decoded afterwards. When several patterns match, the one with a
// literal segment where the other has a parameter wins, and a parameter wins
// over a rest parameter; only that pattern's methods are considered (others
// answer 405 with `Allow`). HEAD is
// served by the GET route. Built once per server start, then read-only: any
// connection task may look up routes concurrently.
//
// Adding routes from another area: write `void register_<area>_routes(Router&,
// const ApiServerState&)` beside the handlers and call it from build_router.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.h"

namespace norvix {

using Handler = std::function<Awaitable<HttpResponse>(HttpRequest&)>;

// A check of a request's head that runs before its body is read (a missing
// or wrong API key, say): an answer ends the request with the body unread.
using HeadCheck = std::function<Awaitable<std::optional<HttpResponse>>(const HttpRequest&)>;

// How a route reads its body. `Json`: the JSON body reader refuses a wrong
// content type (415), a body over the limit (413) and text that is not JSON
// (400) before the handler runs; the handler finds the value in `req.json`.
enum class BodyKind { None, Raw, Json };

struct Route {
  std::string method;
  std::string pattern;
  BodyKind body = BodyKind::None;
  Handler handler;
  // While the handler runs (and its stream is written), a client that closes
  // its connection, or only ends its input, cancels it: any wait (admission,
  // a worker) ends and gives back what it took. Set (post_watched) only where
  // the work can be cancelled whole, as inference can: a route that changes
  // what is stored finishes and answers, and a client that has ended its
  // input can still read that answer.
  bool watch_client = false;
  // Set with Router::check_head; empty for most routes.
  HeadCheck head_check;
};

struct RouteLookup {
  enum class Outcome { Found, NotFound, MethodNotAllowed, BadParam };
  Outcome outcome = Outcome::NotFound;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;  // decoded
  std::string allow;   // for MethodNotAllowed: "GET,HEAD,PUT"
  std::string detail;  // for BadParam: the plain-text answer
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& add(std::string_view method, std::string_view pattern, Handler handler, BodyKind body = BodyKind::None,
              bool watch_client = false);
  Router& get(std::string_view pattern, Handler h) { return add("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h, BodyKind body = BodyKind::Json) {
    return add("POST", pattern, std::move(h), body);
  }
  // A POST route whose handler is cancelled when its client goes (watch_client).
  Router& post_watched(std::string_view pattern, Handler h, BodyKind body = BodyKind::Json) {
    return add("POST", pattern, std::move(h), body, true);
  }
  Router& put(std::string_view pattern, Handler h, BodyKind body = BodyKind::Json) {
    return add("PUT", pattern, std::move(h), body);
  }
  Router& del(std::string_view pattern, Handler h) { return add("DELETE", pattern, std::move(h)); }
  // Gives a registered route a check that runs on the head, before its body is read.
  Router& check_head(std::string_view method, std::string_view pattern, HeadCheck check);

  RouteLookup find(std::string_view method, std::string_view raw_path) const;

  // Every registered route, patterns in registration order; valid while the router lives.
  std::vector<const Route*> routes() const;

  // A pattern and its routes (defined with the lookup).
  struct Pattern;

 private:
  std::vector<std::unique_ptr<Pattern>> patterns_;
  // The patterns without parameters by their text, sorted: a path equal to
  // one needs no scan, as no other pattern can beat an all-literal match.
  std::vector<std::pair<std::string_view, const Pattern*>> literals_;
};

// Percent-decodes; malformed escapes stay as they are. nullopt when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view raw);

}  // namespace norvix
