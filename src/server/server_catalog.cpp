/*
 * Turns constant tables into the JSON catalog and serves it. One table lists endpoints tagged with
 * a group, two others pair variable names with help text; `build_server_catalog` filters the first
 * by group, converts the others to objects and puts all of it under the product name and version.
 * The tables are only descriptive: nothing here registers a listed route or reads a listed
 * variable, so a change to either has to be repeated here by hand.
 */
#include "server/server_catalog.h"

#include <string_view>

#include "server/error_response.h"
#include "server/http/layers.h"

namespace norvix {

namespace {

// Picks the section an endpoint is listed in. A new value also needs its own `endpoints_of` call
// in `build_server_catalog`, or its rows are silently left out.
enum class Group { Discovery, OpenAi, Management };

// The views point at string literals, which live as long as the program, so nothing is owned here.
struct CatalogEndpoint {
  Group group;
  std::string_view method;
  // Parameters are written in braces, as OpenAPI does, while the router's patterns use a colon:
  // `{key_id}` here is `:key_id` there.
  std::string_view path;
  std::string_view summary;
  std::string_view auth;  // empty: no `auth` member
};

// Rows of a group appear in the reply in table order. The access label is plain text and enforces
// nothing. "none" is sent as a label, while an empty one is dropped: `/openapi.json` gets four
// members, `/v1/models` only three.
constexpr CatalogEndpoint kEndpoints[] = {
    {Group::Discovery, "GET", "/openapi.json", "OpenAPI 3.0 document", "none"},
    {Group::OpenAi, "GET", "/v1/models", "List models", ""},
    {Group::OpenAi, "GET", "/v1/models/{model_id}", "Retrieve model", ""},
    {Group::OpenAi, "POST", "/v1/models/load", "Register active model id (extension, not OpenAI spec)",
     "model_management"},
    {Group::OpenAi, "POST", "/v1/models/unload", "Clear active model id (extension)", "model_management"},
    {Group::OpenAi, "POST", "/v1/chat/completions", "Chat completion (stream via stream: true)", ""},
    {Group::OpenAi, "POST", "/v1/completions", "Text completion (JSON only; stream: true rejected)", ""},
    {Group::OpenAi, "POST", "/v1/embeddings", "Embeddings", ""},
    {Group::Management, "GET", "/api/v1/health", "Liveness JSON", "none"},
    {Group::Management, "GET", "/api/v1/server", "This catalog", "none"},
    {Group::Management, "GET", "/api/v1/keys", "List API keys (metadata only)", "systemconfig"},
    {Group::Management, "POST", "/api/v1/keys", "Create API key (returns secret once)", "systemconfig"},
    {Group::Management, "GET", "/api/v1/keys/{key_id}", "Get one key metadata", "systemconfig"},
    {Group::Management, "PUT", "/api/v1/keys/{key_id}", "Update key limits (requests, input/output tokens, rate)",
     "systemconfig"},
    {Group::Management, "DELETE", "/api/v1/keys/{key_id}", "Delete key", "systemconfig"},
    {Group::Management, "POST", "/api/v1/keys/{key_id}/revoke", "Revoke key", "systemconfig"},
    {Group::Management, "POST", "/api/v1/keys/{key_id}/rotate", "Rotate key (returns new secret once)",
     "systemconfig"},
    {Group::Management, "GET", "/api/v1/runtime",
     "Loaded model id, VESMAR_MODEL_PATH hint, MLX IPC diagnostics (inference.*), debug mock flag", "inference"},
    {Group::Management, "PUT", "/api/v1/runtime/loaded-model", "Set/clear active model id for gateway checks",
     "model_management"},
    {Group::Management, "PUT", "/api/v1/runtime/inference-backend",
     "Switch backend between legacy and official (rollback safe)", "model_management"},
};

// One member of a JSON object: `name` becomes the key and `text` the value, so names must be
// unique within a table; a later duplicate would replace the earlier text.
struct EnvEntry {
  std::string_view name;
  std::string_view text;
};

// The "description" row is no variable; it becomes a member beside them. Defaults quoted in the
// texts are not tied to the code that applies them.
constexpr EnvEntry kOllamaCompatibleEnv[] = {
    {"description", "Optional limits (VESMAR_* mirrors each OLLAMA_*). Applied at process or server start."},
    {"OLLAMA_NUM_PARALLEL", "Concurrent inference slots (default 4)"},
    {"VESMAR_NUM_PARALLEL", "Alias for OLLAMA_NUM_PARALLEL"},
    {"OLLAMA_MAX_QUEUE", "Extra requests allowed to wait when slots full (default 64)"},
    {"VESMAR_MAX_QUEUE", "Alias for OLLAMA_MAX_QUEUE"},
    {"OLLAMA_MAX_LOADED_MODELS", "Max simultaneously loaded engine models"},
    {"VESMAR_MAX_LOADED_MODELS", "Alias for OLLAMA_MAX_LOADED_MODELS"},
    {"OLLAMA_MAX_MEMORY", "Cap MLX Metal pool vs total RAM, e.g. 48GB"},
    {"VESMAR_MAX_MODEL_MEMORY", "Alias for OLLAMA_MAX_MEMORY"},
    {"OLLAMA_KEEP_ALIVE", "Model idle timeout for memory optimizer registry, e.g. 300s"},
    {"VESMAR_MODEL_KEEP_ALIVE", "Alias for OLLAMA_KEEP_ALIVE"},
};

// The precedence told in the first row is coded in `choose_inference_backend`; change both
// together.
constexpr EnvEntry kBackendRollout[] = {
    {"VESMAR_INFERENCE_BACKEND", "legacy | official (non-empty overrides SQLite + default)"},
    {"VESMAR_OFFICIAL_BACKEND_PORT", "official mlx_lm.server local bind port, used when free (unset: any free port)"},
    {"VESMAR_OFFICIAL_VLM_BACKEND_PORT", "official mlx_vlm.server local bind port, used when free (unset: any free port)"},
    {"VESMAR_HTTP_VLM", "set 1/true to enable image multimodal in /v1/chat/completions"},
    {"VESMAR_HTTP_IMAGE_LOCAL_ROOT", "allowed root for local image paths when multimodal is enabled"},
};

nlohmann::json endpoints_of(Group group) {
  // Starts as an explicit array so that a group without rows gives `[]`; a default-constructed
  // value would give `null`.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : kEndpoints) {
    if (e.group != group) continue;
    // The braces become an object because each inner list is a pair that starts with a string; one
    // of another shape would turn the whole value into an array.
    nlohmann::json entry = {{"method", e.method}, {"path", e.path}, {"summary", e.summary}};
    if (!e.auth.empty()) entry["auth"] = e.auth;
    list.push_back(std::move(entry));
  }
  return list;
}

// Taking the table by reference to an array lets `N` be deduced, so tables of different lengths
// need no separate count.
template <std::size_t N>
nlohmann::json env_object(const EnvEntry (&entries)[N]) {
  nlohmann::json out = nlohmann::json::object();
  // Row order is lost, as the object sorts its keys by byte value: the `OLLAMA_` names come first,
  // then the `VESMAR_` names, and lower-case "description" last.
  for (const auto& e : entries) out[std::string(e.name)] = e.text;
  return out;
}

}  // namespace

nlohmann::json build_server_catalog() {
  // Each section is a name paired with an object. Discovery has no `base_path` because its
  // document sits at the root.
  nlohmann::json apis = {
      {"discovery",
       {{"description", "OpenAPI 3 schema (root path, not under /v1)"}, {"endpoints", endpoints_of(Group::Discovery)}}},
      {"openai_compatible",
       {{"description", "OpenAI SDK compatible (set base URL to …/v1)"},
        {"base_path", "/v1"},
        {"endpoints", endpoints_of(Group::OpenAi)},
        {"authentication", "Bearer when API key management is enabled"}}},
      {"management",
       {{"description", "Norvix discovery & runtime (not OpenAI-standard)"},
        {"base_path", "/api/v1"},
        {"endpoints", endpoints_of(Group::Management)}}},
  };
  return {{"name", std::string(kProductName)},
          {"version", std::string(kProductVersion)},
          {"apis", std::move(apis)},
          {"ollama_compatible_env", env_object(kOllamaCompatibleEnv)},
          {"backend_rollout", env_object(kBackendRollout)}};
}

void register_server_catalog_route(Router& router) {
  // The handler captures nothing, so the coroutine depends on no object that could be gone when it
  // resumes.
  router.get("/api/v1/server", [](HttpRequest&) -> Awaitable<HttpResponse> {
    // Built anew for each request, so connection threads share no JSON value and need no lock.
    co_return json_response(build_server_catalog());
  });
}

}  // namespace norvix
