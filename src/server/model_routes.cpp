/*
 * Answers the model routes by checking the caller's key, taking a view of the current model state
 * and passing it to the listing and resolving functions. The view is read anew for each request
 * that needs it, so a changed active id or alias shows up without a restart. Loading and unloading
 * only set or clear the shared active id, which later requests then see as part of the list; no
 * worker is started or stopped here.
 */
#include "server/model_routes.h"

#include "server/http/blocking_pool.h"
#include "base/text.h"
#include "auth/api_error.h"
#include "auth/auth_manager.h"
#include "server/request_auth.h"
#include "server/error_response.h"
#include "server/local_server_control.h"
#include "server/model_resolve.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

// Authorises the request; the answer when refused.
asio::awaitable<std::optional<HttpResponse>> refuse_unless(const ApiServerState& state, const HttpRequest& req,
                                                          KeyPermission permission) {
  // An empty optional means the request may go on; otherwise the caller must return the response
  // it holds.
  auto principal = co_await authorize_request(state, req, permission);
  if (principal) co_return std::nullopt;
  co_return error_response(principal.error());
}

// Inputs for listing and resolving, held together so that one request uses the same values for
// both. They are read one after another, not under a common lock.
struct ModelView {
  std::optional<std::string> active;
  std::vector<std::string> served;
  std::vector<ModelAliasRow> aliases;
};

asio::awaitable<ModelView> read_model_view(const ApiServerState& state) {
  ModelView view;
  view.active = state.active_model_id ? state.active_model_id->get() : std::nullopt;
  if (state.served_model_ids) view.served = state.served_model_ids->read();
  auto store = state.store;
  // The store read blocks, so it runs on the blocking pool. The lambda's reference to `store`
  // stays valid because the local lives in this coroutine's frame while it is suspended.
  view.aliases = co_await run_blocking([&store] { return read_model_aliases_or_empty(store); });
  co_return view;
}

HttpResponse json_ordered(const nlohmann::ordered_json& body) {
  return typed_body_response(std::string(kContentTypeJson), dump_compact(body));
}

// Handlers take the state by value so that the coroutine keeps its own copy across suspensions;
// `req` is a reference and must outlive the coroutine.
asio::awaitable<HttpResponse> list_models_handler(ApiServerState state, HttpRequest& req) {
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::Inference)) co_return std::move(*refused);
  auto view = co_await read_model_view(state);
  auto canonical = list_canonical_models(view.active, view.served, state.list_mock);
  auto aliases = alias_model_entries(canonical, view.aliases);
  // Made an array explicitly, so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& e : canonical) data.push_back(model_info_to_json(e));
  for (const auto& e : aliases) data.push_back(model_info_to_json(e));
  co_return json_ordered({{"object", "list"}, {"data", std::move(data)}});
}

// An alias is answered with the entry of its target: if "fast" stands for "org/tiny", the reply's
// id is "org/tiny".
asio::awaitable<HttpResponse> get_model_handler(ApiServerState state, HttpRequest& req) {
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::Inference)) co_return std::move(*refused);
  const std::string wanted(req.param("model_id"));
  auto view = co_await read_model_view(state);
  auto resolved = try_resolve(wanted, view.active, view.served, view.aliases, state.list_mock);
  if (!resolved) co_return error_response(model_not_found_error(wanted));
  for (const auto& e : list_canonical_models(view.active, view.served, state.list_mock)) {
    if (e.id == *resolved) co_return json_ordered(model_info_to_json(e));
  }
  // The list is rebuilt after resolving and checks VESMAR_MODEL_PATH on disk again, so an id that
  // came from there can be gone by now; the entry is then made from the id alone.
  co_return json_ordered(model_info_to_json(ModelInfo{*resolved, "model", kModelCreatedSecs,
                                                      owner_of_model_id(*resolved)}));
}

asio::awaitable<HttpResponse> load_model_handler(ApiServerState state, HttpRequest& req) {
  // On an object, operator[] adds a null member when "model" is absent, so an absent field and an
  // explicit null get the same "missing field" answer, as does a body that is not an object. A
  // number, say, gets the type error.
  const auto* model = req.json.is_object() ? &req.json["model"] : nullptr;
  if (model == nullptr || !model->is_string()) {
    co_return json_body_rejection(model == nullptr || model->is_null() ? "missing field `model`"
                                                                       : "model: invalid type, expected a string");
  }
  // The `model` pointer is used again after this suspension, so `req.json` must not be changed in
  // between.
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::ModelManagement)) co_return std::move(*refused);
  const std::string wanted(trim(model->get<std::string>()));
  if (wanted.empty()) {
    co_return error_response(invalid_request_error("model must be a non-empty string", "model"));
  }
  auto view = co_await read_model_view(state);
  auto resolved = try_resolve(wanted, view.active, view.served, view.aliases, state.list_mock);
  if (!resolved) {
    co_return error_response(api_error(
        "Unknown model id '" + wanted + "'; use an id from GET /v1/models (including aliases).",
        "invalid_request_error", "unknown_model", "model"));
  }
  // Stores the resolved id, not the text sent, so a request by alias registers its target and
  // later changes to that alias do not affect it.
  if (state.active_model_id) state.active_model_id->set(*resolved);
  co_return json_ordered(
      {{"success", true}, {"model", *resolved}, {"message", "Active model id registered for this server"}});
}

// Clearing twice does no harm. The id stays listed if it is also served or named by
// VESMAR_MODEL_PATH.
asio::awaitable<HttpResponse> unload_model_handler(ApiServerState state, HttpRequest& req) {
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::ModelManagement)) co_return std::move(*refused);
  if (state.active_model_id) state.active_model_id->set(std::nullopt);
  co_return json_ordered({{"success", true}, {"message", "Active model id cleared"}});
}

}  // namespace

// The lambdas hold copies of the state, so the routes do not depend on the lifetime of the
// caller's object.
void register_model_routes(Router& router, const ApiServerState& state) {
  router.get("/v1/models", [state](HttpRequest& req) { return list_models_handler(state, req); });
  // Hub ids hold a slash, which clients send unencoded ("/v1/models/org/tiny").
  router.get("/v1/models/*model_id", [state](HttpRequest& req) { return get_model_handler(state, req); });
  router.post("/v1/models/load", [state](HttpRequest& req) { return load_model_handler(state, req); });
  router.post("/v1/models/unload", [state](HttpRequest& req) { return unload_model_handler(state, req); }, BodyKind::None);
}

}  // namespace norvix
