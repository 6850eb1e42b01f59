/*
 * Turns HTTP requests under /api/v1/keys into calls of the key handlers, and their replies into
 * JSON responses. Each route supplies a prepare step that copies what it needs from the request
 * into a Job, or ends early with a rejection response. admin_route runs that job on the blocking
 * pool and passes its reply through answer(). Jobs own what they captured, so no handler reads the
 * request itself.
 */
#include "server/key_admin_routes.h"

#include "auth/auth_manager.h"
#include "auth/key_admin.h"
#include "server/http/blocking_pool.h"
#include "server/error_response.h"

namespace norvix {
namespace {

struct Call {
  std::shared_ptr<AuthManager> manager;
  std::optional<std::string> authorization;
  std::string key_id;

  // The view points into this Call's own string and is valid only while the Call lives, so the
  // jobs call auth() on their captured copy. A missing header gives nullopt, not an empty text.
  Authorization auth() const {
    if (!authorization) return std::nullopt;
    return std::string_view(*authorization);
  }
};

Call call_of(const ApiServerState& state, const HttpRequest& req) {
  Call c{state.auth_manager, std::nullopt, std::string(req.param("key_id"))};
  if (auto h = req.header("authorization")) c.authorization = std::string(*h);
  return c;
}

// Success is status 200 for every operation, creation and deletion included.
HttpResponse answer(const AdminReply& reply) {
  if (!reply) return error_response(reply.error());
  HttpResponse res;
  res.status = 200;
  res.set_header("content-type", std::string(kContentTypeJson));
  res.body = dump_compact(*reply);
  return res;
}

using Job = std::function<AdminReply()>;
// What a route makes of its request: the job to run, or an early answer.
using Prepared = Result<Job, HttpResponse>;

// One route: prepare (reading the record from the body) on the body pool
// when the body is large, else here; the job on the blocking pool. The job
// keeps the record it read, freed with the body. Named locals only around
// co_await: GCC 12 destroys temporaries of a co_await expression twice.
template <class Prepare>
Handler admin_route(const ApiServerState& state, Prepare prepare) {
  // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
  // so the stored handler must outlive each call that is still suspended.
  return [state, prepare](HttpRequest& req) -> Awaitable<HttpResponse> {
    auto read = [&state, &prepare, &req] { return prepare(call_of(state, req), req); };
    Prepared prepared = co_await run_for_body(req, read);
    const FreedWithBody prepared_freed(req, prepared);
    // A rejected body is answered here, before the blocking pool is used.
    if (!prepared) co_return prepared.error();
    // Refers to the job inside `prepared`, which stays in the coroutine frame until the awaited
    // run has finished.
    auto run = [&job = *prepared] { return job(); };
    AdminReply reply = co_await run_blocking(run);
    HttpResponse res = answer(reply);
    co_return res;
  };
}

}  // namespace

void register_key_admin_routes(Router& router, const ApiServerState& state) {
  router.get("/api/v1/keys", admin_route(state, [](Call c, const HttpRequest&) -> Prepared {
               return Job([c] { return list_keys_handler(c.manager.get(), c.auth()); });
             }));
  router.post("/api/v1/keys", admin_route(state, [](Call c, const HttpRequest& req) -> Prepared {
                // Parsing belongs to the prepare step, so a malformed body is answered without
                // running the handler. The job captures the record read from the body and no
                // reference to req.
                auto body = parse_create_api_key_body(req.json);
                if (!body) return Err{json_body_rejection(body.error())};
                return Job([c, k = read_new_key(*body)] { return create_key_handler(c.manager.get(), c.auth(), k); });
              }));
  router.get("/api/v1/keys/:key_id", admin_route(state, [](Call c, const HttpRequest&) -> Prepared {
               return Job([c] { return get_key_handler(c.manager.get(), c.auth(), c.key_id); });
             }));
  router.put("/api/v1/keys/:key_id", admin_route(state, [](Call c, const HttpRequest& req) -> Prepared {
               auto body = parse_update_api_key_body(req.json);
               if (!body) return Err{json_body_rejection(body.error())};
               return Job(
                   [c, b = std::move(*body)] { return update_key_handler(c.manager.get(), c.auth(), c.key_id, b); });
             }));
  router.del("/api/v1/keys/:key_id", admin_route(state, [](Call c, const HttpRequest&) -> Prepared {
               return Job([c] { return delete_key_handler(c.manager.get(), c.auth(), c.key_id); });
             }));
  // Revoke and rotate need only the path id and the header, hence BodyKind::None.
  router.post("/api/v1/keys/:key_id/revoke",
              admin_route(state,
                          [](Call c, const HttpRequest&) -> Prepared {
                            return Job([c] { return revoke_key_handler(c.manager.get(), c.auth(), c.key_id); });
                          }),
              BodyKind::None);
  router.post("/api/v1/keys/:key_id/rotate",
              admin_route(state,
                          [](Call c, const HttpRequest&) -> Prepared {
                            return Job([c] { return rotate_key_handler(c.manager.get(), c.auth(), c.key_id); });
                          }),
              BodyKind::None);
}

}  // namespace norvix
