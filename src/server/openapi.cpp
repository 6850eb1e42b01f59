/*
 * Builds the OpenAPI 3.0 description of the HTTP server from text constants and serves it at GET
 * /openapi.json. The skeleton is parsed first, since the later steps edit the parsed tree: the
 * error answers are added under the paths, optional request members are marked nullable, and then
 * the version, the joined descriptions and the compatibility matrix are put in. The document is
 * built anew for each request from constant tables, so calls share no changing state. The
 * constants refer to one another by path, schema and response names, which have to agree for the
 * references to resolve.
 */
#include "server/openapi.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/error_response.h"
#include "server/http/layers.h"

namespace norvix {

namespace {

// Opens info.description. The compiler joins the pieces into one text with no line breaks, so each
// piece but the last ends with a space; without it two words would run together. The backquotes
// and asterisks are Markdown, which OpenAPI allows in descriptions.
constexpr const char* kDescriptionEnglish =
    "This document describes only the **OpenAI-compatible** surface (`/v1/*`) of the HTTP server embedded in the "
    "**Norvix** desktop application; the other server programs in this repository may differ in routes, "
    "authentication defaults and inference behaviour and are not interchangeable with it. When the application has "
    "**API key management** enabled, clients send `Authorization: Bearer <api_key>`. The optional extensions under "
    "the same prefix, `/v1/models/load` and `/v1/models/unload`, register the active `model` id for this server "
    "process and are not part of the official OpenAI API. Discovery: `GET /openapi.json`, `GET /api/v1/server` and "
    "`GET /api/v1/health`. Reverse proxies that terminate TLS or buffer `POST /v1/chat/completions` with "
    "`stream: true` should set read time-outs above the longest expected generation; otherwise the client sees a "
    "truncated event stream while the upstream may still run until `VESMAR_CHAT_TIMEOUT_SECS`. Browser "
    "cross-origin access is governed by `VESMAR_CORS_ORIGINS` and `VESMAR_CORS_ANY` (the server's **CORS** layer).";

// Markdown, where the line feeds carry the structure. A table row may run over several string
// pieces, and only the last of them ends in \n: one in the middle would split the row, and a
// missing one at the end would merge two rows. The blank line before each table and heading is
// needed as well. Defaults such as 900 s for chat, 240 s for embeddings and 4 embeddings in flight
// are repeated in the compatibility matrix and the two have to be changed together. The closing
// sentence names the root member that build_openapi_document sets.
constexpr const char* kDescriptionChinese =
    "## OpenAI 兼容性（相对本服务实现）\n\n"
    "图例：**已实现** = 参与推理与 worker 交换；**未实现** = 请求体被拒绝，HTTP 400，`error.type` 多为 "
    "`invalid_request_error`；**忽略** = JSON 可解析时接受，对生成无影响。\n\n"
    "### `POST /v1/chat/completions`\n\n"
    "| 状态 | 字段或行为 |\n"
    "|---|---|\n"
    "| 已实现 | `model`、`messages`（content 为字符串或 parts）、`stream`（true 时为 SSE，增量来自 worker 的 JSON 行 delta，"
    "而非切分完整文本）、`max_tokens`、`temperature`、`top_p`、`stop`、`logit_bias`、`frequency_penalty`、"
    "`presence_penalty`；`n` 仅支持 1 |\n"
    "| 条件实现 | 图片 parts（`image_url`、`input_image`、`image`）仅在 `VESMAR_HTTP_VLM=1` 或请求头 "
    "`x-vesmar-http-vlm: 1` 时可用；仅支持 base64 data URL 与 `VESMAR_HTTP_IMAGE_LOCAL_ROOT` 下的受控本地路径；"
    "拒绝远程 URL |\n"
    "| 未实现 / 定界 | `n` 不为 1；音频与视频 parts；原生工具调用执行与模型侧 tool_calls 输出（HTTP 层把 tool_calls 与 "
    "tool 消息折叠为纯文本交给 worker）；非 text 的 `response_format` 默认剥离（`VESMAR_OPENAI_RESPONSE_FORMAT=strip`）；"
    "`tools` 默认剥离（`VESMAR_OPENAI_TOOLS`；设为 `reject` 时仍返回 400） |\n"
    "| 忽略 | 顶层 `user`；消息的 `name`；schema 之外的多余 JSON 键（由 JSON 读取器丢弃） |\n\n"
    "### `POST /v1/completions`\n\n"
    "| 状态 | 字段或行为 |\n"
    "|---|---|\n"
    "| 已实现 | `model`、`prompt`（字符串，或拼接的字符串数组）、`max_tokens`、`temperature`、`top_p`、`stop`、"
    "`logit_bias`、`frequency_penalty`、`presence_penalty`、`echo`；`n` 仅支持 1；仅非流式 JSON |\n"
    "| 未实现 | `stream: true`（HTTP 400 `invalid_request_error`，提示改用带 `stream` 的 "
    "`POST /v1/chat/completions`；这是产品边界，不是静默省略）；`n` 不为 1 |\n"
    "| 忽略 | 多余 JSON 键 |\n\n"
    "### `POST /v1/embeddings`\n\n"
    "| 状态 | 字段或行为 |\n"
    "|---|---|\n"
    "| 已实现 | `model`、`input`（字符串或字符串数组）；`encoding_format` 省略、`float` 或 `base64`（小端 32 位浮点）；"
    "`dimensions`（按模型能力范围校验，输出截断）；worker 交换的墙钟超时 `VESMAR_EMBED_TIMEOUT_SECS`（默认 240 s），"
    "超时返回 HTTP 504（`embedding_backend_timeout`），嵌入失败返回错误响应（如 HTTP 400 `embedding_backend_failed`），"
    "从不以占位向量代替 |\n"
    "| 未实现 | token id 数组输入；图片输入（即使模型声明多模态，也只做文本嵌入） |\n"
    "| 忽略 | - |\n\n"
    "### `GET /v1/models` / `GET /v1/models/{id}`\n\n"
    "| 状态 | 字段或行为 |\n"
    "|---|---|\n"
    "| 已实现 | 列表与 id 校验取经 `POST /v1/models/load` 注册的 id、`VESMAR_MODEL_PATH` 的"
    "目录名，以及桌面引擎 `loaded_model_ids` 中的 id（条目的 `owned_by` 多为 `engine`）；"
    "`POST /v1/chat/completions` 的 `model` 只接受此列表中的 id；仅当 `VESMAR_OPENAI_LIST_MOCK=1` 时另列 `mocktool`"
    "（`owned_by` 为 `local-dev`；仅为列表占位，背后没有模型，对话与补全请求以 HTTP 400 `model_not_loaded` 拒绝）；含 `/` 的 id 可不编码直接写在路径中（`GET /v1/models/org/repo`） |\n"
    "| 未实现 | - |\n"
    "| 忽略 | - |\n\n"
    "### HTTP 体大小、墙钟超时、嵌入并发与请求关联\n\n"
    "| 状态 | 行为 |\n"
    "|---|---|\n"
    "| 已实现 | 全局请求体上限，默认约 32 MiB，可由 `VESMAR_HTTP_MAX_BODY_BYTES` 覆盖（至少 8192），超出返回 HTTP 413 "
    "Payload Too Large |\n"
    "| 已实现 | 聊天（流式与非流式）与 completions 的推理墙钟上限 `VESMAR_CHAT_TIMEOUT_SECS`（未设置或无效时 900 s），"
    "超时返回 HTTP 504，`error.type` 为 `timeout`，`error.code` 为 `inference_timeout` |\n"
    "| 已实现 | 嵌入入口并发 `VESMAR_EMBED_MAX_INFLIGHT`（默认 4），与聊天的 `inference_gate` 相互独立 |\n"
    "| 已实现 | 每个响应都带 `X-Request-Id`（同名请求头会被透传），日志 span `http_request` 带字段 `request_id` |\n\n"
    "### 推理执行后端（Norvix 扩展，非 OpenAI 标准字段）\n\n"
    "| 状态 | 行为 |\n"
    "|---|---|\n"
    "| 默认 | `legacy`：`mlx_ipc_chat.py` worker 进程配合 MLX |\n"
    "| 可选 | `official`：聊天补全与非流式 completions 代理到本地 `mlx_lm.server`；嵌入仍走 worker 路线 |\n"
    "| 持久化 | SQLite 列 `openai_local_server.inference_backend`；非空的 `VESMAR_INFERENCE_BACKEND` 覆盖存储值 |\n"
    "| 流式用量 | `official` 且 `stream: true` 时向上游请求 `stream_options.include_usage`，使最后一个 chunk 的 "
    "`usage` 计入 API key 的 token 配额；缺失时回退为估算 |\n\n"
    "程序如需结构化列表，请读取根成员 `x-vesmar-compatibility`。";

// Everything but info.description and the compatibility matrix, as literal JSON.
constexpr const char* kDocumentSkeleton = R"json({
  "openapi": "3.0.3",
  "info": {"title": "Norvix HTTP API", "version": "@VERSION@"},
  "tags": [
    {"name": "OpenAI", "description": "Drop-in compatible with common OpenAI HTTP clients (base URL ending with `/v1`)."},
    {"name": "Extensions", "description": "Norvix-specific; safe to ignore for strict OpenAI-only integrations."},
    {"name": "Discovery", "description": "Schema and server metadata."}
  ],
  "paths": {
    "/openapi.json": {"get": {
      "tags": ["Discovery"], "summary": "OpenAPI 3.0 document", "operationId": "getOpenApi",
      "responses": {"200": {"description": "OpenAPI JSON", "content": {"application/json": {"schema": {"type": "object"}}}}}
    }},
    "/v1/models": {"get": {
      "tags": ["OpenAI"], "summary": "List models", "operationId": "listModels", "security": [{"bearerAuth": []}],
      "description": "The chat models this server serves. Embedding models are not listed: `/v1/embeddings` takes the registry names and `org/repo` ids it documents.",
      "responses": {
        "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ModelListResponse"}}}}
      }
    }},
    "/v1/models/{model_id}": {"get": {
      "tags": ["OpenAI"], "summary": "Retrieve model", "operationId": "getModel", "security": [{"bearerAuth": []}],
      "parameters": [{"name": "model_id", "in": "path", "required": true, "schema": {"type": "string", "minLength": 1}}],
      "responses": {
        "200": {"description": "The model", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ModelInfo"}}}}
      }
    }},
    "/v1/models/load": {"post": {
      "tags": ["Extensions"], "summary": "Register active model id (optional helper)",
      "description": "Sets the in-memory active model id for this server. Use the same string in `model` when calling `/v1/chat/completions`. Requires **model_management** permission when API keys are enabled.",
      "operationId": "loadModel", "security": [{"bearerAuth": []}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/LoadModelRequest"}}}},
      "responses": {
        "200": {"description": "The model id registered", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/LoadModelResponse"}}}}
      }
    }},
    "/v1/models/unload": {"post": {
      "tags": ["Extensions"], "summary": "Clear registered active model id", "operationId": "unloadModel",
      "security": [{"bearerAuth": []}],
      "responses": {
        "200": {"description": "The registered model id cleared", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/UnloadModelResponse"}}}}
      }
    }},
    "/v1/chat/completions": {"post": {
      "tags": ["OpenAI"], "summary": "Create chat completion", "operationId": "createChatCompletion",
      "description": "A system instruction in Chinese asking for answers in Simplified Chinese is put before every request (in front of the first system message's text, or as a new first message) unless the request asks for English: send `X-UI-Lang: en` (`X-UI-Lang: zh` asks for Chinese; either wins over `Accept-Language`), or an `Accept-Language` that prefers English to Chinese by its weights and order (`fr, en;q=0.8` is English, `zh-CN,en;q=0.9` Chinese; one naming neither gets Chinese). `logprobs` is ignored. A stream that fails after it began sends one `data: {\"error\": {\"message\", \"type\", \"code\"}}` event and ends without `data: [DONE]`. A server-side time-out answers 504; a full queue or a stopping server 503 with `Retry-After: 1`; a key's rate limit 429 with `Retry-After` giving the seconds until its window opens (a spent quota carries none, since no wait mends it); a request that alone needs more than the whole memory budget 400 `memory_budget_exceeded`, which a retry cannot change.",
      "security": [{"bearerAuth": []}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ChatCompletionRequest"}}}},
      "responses": {
        "200": {"description": "Non-streaming JSON or SSE when `stream: true`", "content": {
          "application/json": {"schema": {"$ref": "#/components/schemas/ChatCompletionResponse"}},
          "text/event-stream": {"schema": {"type": "string", "format": "binary"}}}}
      }
    }},
    "/v1/completions": {"post": {
      "tags": ["OpenAI"], "summary": "Create completion",
      "description": "JSON response only. `stream: true` returns HTTP 400 `invalid_request_error` with guidance to use `POST /v1/chat/completions` with `stream` (product boundary, not silent omission). A list of prompts is joined with spaces into one prompt and answered as one choice. A system instruction in Chinese asking for answers in Simplified Chinese is put before every request (in front of the first system message's text, or as a new first message) unless the request asks for English: send `X-UI-Lang: en` (`X-UI-Lang: zh` asks for Chinese; either wins over `Accept-Language`), or an `Accept-Language` that prefers English to Chinese by its weights and order (`fr, en;q=0.8` is English, `zh-CN,en;q=0.9` Chinese; one naming neither gets Chinese). `logprobs` is ignored.",
      "operationId": "createCompletion", "security": [{"bearerAuth": []}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CompletionRequest"}}}},
      "responses": {
        "200": {"description": "Non-streaming completion JSON", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CompletionResponse"}}}}
      }
    }},
    "/v1/embeddings": {"post": {
      "tags": ["OpenAI"], "summary": "Create embeddings", "operationId": "createEmbeddings",
      "description": "Text input only (a string or a list of strings). Token-id arrays are refused with 400 `unsupported_token_input`: langchain-openai's `OpenAIEmbeddings` sends them unless created with `check_embedding_ctx_length=False`. An `org/repo` model that is not in the models library is refused 400 with its `worker_load` error. Embedding models are not listed in `/v1/models`.",
      "security": [{"bearerAuth": []}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/EmbeddingRequest"}}}},
      "responses": {
        "200": {"description": "One vector per input", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/EmbeddingResponse"}}}}
      }
    }}
  },
  "components": {
    "securitySchemes": {"bearerAuth": {
      "type": "http", "scheme": "bearer", "bearerFormat": "API Key",
      "description": "When API key management is enabled, send the header `Authorization: Bearer sk-…` with an API key."
    }},
    "headers": {
      "RetryAfter": {"description": "Whole seconds to wait before trying again; absent where no wait helps (a spent quota).", "schema": {"type": "integer", "minimum": 1}}
    },
    "responses": {
      "BadRequest": {"description": "A request the route refuses (`invalid_request_error` with the field in `param`, see the compatibility matrix), or, as plain text, a body that is not JSON (\"Failed to parse the request body as JSON: …\").", "content": {
        "application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}},
        "text/plain": {"schema": {"type": "string"}}}},
      "Unauthorized": {"description": "Missing or invalid API key (`invalid_api_key`)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "Forbidden": {"description": "The key lacks the permission (`insufficient_permissions`). A key's model list (`allowed_models`) is not checked here: it bounds chat and text completions only.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "ForbiddenModel": {"description": "The key lacks the permission (`insufficient_permissions`) or may not use the model (`model_not_allowed`: the key's `allowed_models` names neither the requested nor the resolved id)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "NotFound": {"description": "Model not found (`model_not_found`)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "PayloadTooLarge": {"description": "Body over the size limit, plain text: \"Failed to buffer the request body: length limit exceeded\"", "content": {"text/plain": {"schema": {"type": "string"}}}},
      "UnsupportedMediaType": {"description": "Missing or non-JSON `Content-Type`, plain text: \"Expected request with `Content-Type: application/json`\"; answered before the key check", "content": {"text/plain": {"schema": {"type": "string"}}}},
      "UnprocessableEntity": {"description": "JSON of the wrong shape (a value of the wrong type, a missing required field, a number its field cannot hold), plain text: \"Failed to deserialize the JSON body into the target type: …\"", "content": {"text/plain": {"schema": {"type": "string"}}}},
      "TooManyRequests": {"description": "The key's rate window is full (`rate_limit_error`, `rate_limit_exceeded`, with `Retry-After`) or its quota is spent (`quota_exceeded`, `insufficient_quota`, without)", "headers": {"Retry-After": {"$ref": "#/components/headers/RetryAfter"}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "ServiceUnavailable": {"description": "Overload or a stopping server (`queue_full`, `queue_wait_timeout`, `server_shutting_down`), with `Retry-After`", "headers": {"Retry-After": {"$ref": "#/components/headers/RetryAfter"}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
      "GatewayTimeout": {"description": "A time-out on the server's side (type `timeout`, with the worker's code such as `inference_timeout` or `ipc_read_timeout`)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}}
    },
    "schemas": {
      "ErrorResponse": {"type": "object", "required": ["error"], "properties": {
        "error": {"type": "object", "required": ["message", "type", "code"], "properties": {
          "message": {"type": "string"}, "type": {"type": "string"},
          "param": {"type": "string", "description": "The request field the error is about, when it names one."},
          "code": {"type": "string", "minLength": 1}}}}},
      "ModelInfo": {"type": "object", "properties": {
        "id": {"type": "string"}, "object": {"type": "string", "example": "model"},
        "created": {"type": "integer", "format": "int64"}, "owned_by": {"type": "string"}}},
      "ModelListResponse": {"type": "object", "properties": {
        "object": {"type": "string", "example": "list"},
        "data": {"type": "array", "items": {"$ref": "#/components/schemas/ModelInfo"}}}},
      "ChatMessage": {"type": "object", "required": ["role"], "properties": {
        "role": {"type": "string", "description": "system, user, assistant and tool are understood; any other text reaches the model's chat template as it stands."},
        "content": {
          "description": "May be null (e.g. assistant with tool_calls only). Plain string, or OpenAI-style array of parts. Image parts: VESMAR_HTTP_VLM + v1 URL rules.",
          "oneOf": [{"type": "string", "nullable": true}, {"type": "array", "items": {"description": "A content part; parts that are not objects are skipped."}}]},
        "name": {"type": "string"},
        "tool_calls": {"description": "Any JSON value; not executed server-side. On an assistant message a boolean, number, string or non-empty array or object is folded into IPC text; an empty array or object adds nothing; other roles' tool_calls are ignored."},
        "tool_call_id": {"type": "string", "description": "For role tool."},
        "function_call": {"description": "Legacy; folded into IPC text when present."}}},
      "ChatCompletionRequest": {"type": "object", "required": ["model", "messages"], "properties": {
        "model": {"type": "string"},
        "messages": {"type": "array", "items": {"$ref": "#/components/schemas/ChatMessage"}},
        "stream": {"type": "boolean", "default": false},
        "stream_options": {"description": "Only `include_usage: true` is read; anything else is ignored."},
        "n": {"type": "integer", "minimum": 1, "maximum": 1, "default": 1, "description": "Only n=1 is supported: 0 is refused with 400 `integer_below_min_value`, a larger count with 400 `unsupported_value` (param n)."},
        "max_tokens": {"type": "integer", "minimum": 0, "maximum": 4294967295, "default": 1024, "description": "Clamped to 64..8192."},
        "max_completion_tokens": {"type": "integer", "minimum": 0, "maximum": 4294967295, "description": "Used when `max_tokens` is absent; checked also when it is sent (another type or range is refused with 422)."},
        "temperature": {"type": "number", "format": "float", "minimum": 0, "maximum": 2, "default": 0.7, "description": "Outside 0..2 is refused with 400 (param temperature)."},
        "top_p": {"type": "number", "format": "float", "minimum": 0, "maximum": 1, "default": 0.9, "description": "Outside 0..1 is refused with 400 (param top_p)."},
        "stop": {"description": "string or string[]", "oneOf": [{"type": "string", "nullable": true}, {"type": "array", "items": {"type": "string"}}]},
        "logit_bias": {"type": "object", "additionalProperties": {"type": "number"}},
        "frequency_penalty": {"type": "number", "format": "float", "minimum": -3.4028235e38, "maximum": 3.4028235e38},
        "presence_penalty": {"type": "number", "format": "float", "minimum": -3.4028235e38, "maximum": 3.4028235e38},
        "tools": {"type": "array", "items": {}, "description": "Stripped by default (VESMAR_OPENAI_TOOLS=strip); reject policy returns 400 if non-empty."},
        "tool_choice": {"description": "Unsupported except \"none\"."},
        "functions": {"type": "array", "items": {}, "description": "Legacy; stripped by default; reject policy returns 400 if non-empty."},
        "response_format": {"description": "Non-text types stripped by default (VESMAR_OPENAI_RESPONSE_FORMAT=strip); reject policy returns 400."},
        "user": {"type": "string"}}},
      "ChatCompletionResponse": {"type": "object", "properties": {
        "id": {"type": "string"}, "object": {"type": "string", "example": "chat.completion"},
        "created": {"type": "integer", "format": "int64"}, "model": {"type": "string"},
        "choices": {"type": "array", "items": {"type": "object"}},
        "usage": {"$ref": "#/components/schemas/Usage"}}},
      "CompletionRequest": {"type": "object", "required": ["model", "prompt"], "properties": {
        "model": {"type": "string"},
        "prompt": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]},
        "stream": {"type": "boolean", "default": false, "description": "Must be false or omitted. `true` returns HTTP 400; use POST /v1/chat/completions with stream."},
        "n": {"type": "integer", "minimum": 1, "maximum": 1, "default": 1, "description": "Only n=1 is supported: 0 is refused with 400 `integer_below_min_value`, a larger count with 400 `unsupported_value` (param n)."},
        "max_tokens": {"type": "integer", "minimum": 0, "maximum": 4294967295, "default": 1024, "description": "Clamped to 64..8192."},
        "temperature": {"type": "number", "format": "float", "minimum": 0, "maximum": 2, "default": 0.7, "description": "Outside 0..2 is refused with 400 (param temperature)."},
        "top_p": {"type": "number", "format": "float", "minimum": 0, "maximum": 1, "default": 0.9, "description": "Outside 0..1 is refused with 400 (param top_p)."},
        "stop": {"description": "string or string[]", "oneOf": [{"type": "string", "nullable": true}, {"type": "array", "items": {"type": "string"}}]},
        "logit_bias": {"type": "object", "additionalProperties": {"type": "number"}},
        "frequency_penalty": {"type": "number", "format": "float", "minimum": -3.4028235e38, "maximum": 3.4028235e38},
        "presence_penalty": {"type": "number", "format": "float", "minimum": -3.4028235e38, "maximum": 3.4028235e38},
        "echo": {"type": "boolean"}}},
      "CompletionResponse": {"type": "object", "properties": {
        "id": {"type": "string"}, "object": {"type": "string"}, "created": {"type": "integer"},
        "model": {"type": "string"}, "choices": {"type": "array", "items": {"type": "object"}},
        "usage": {"$ref": "#/components/schemas/Usage"}}},
      "EmbeddingRequest": {"type": "object", "required": ["model", "input"], "properties": {
        "model": {"type": "string"},
        "input": {
          "description": "string / string[] are supported. token arrays and image-rich objects are parsed for validation but currently return stable 400 errors.",
          "anyOf": [
            {"$ref": "#/components/schemas/NonBlankText"},
            {"type": "array", "minItems": 1, "items": {"$ref": "#/components/schemas/NonBlankText"}},
            {"type": "array", "minItems": 1, "items": {"type": "integer", "minimum": 0, "maximum": 4294967295}},
            {"type": "array", "minItems": 1, "items": {"type": "array", "items": {"type": "integer", "minimum": 0, "maximum": 4294967295}}},
            {"$ref": "#/components/schemas/RichEmbeddingInput"},
            {"type": "array", "minItems": 1, "items": {"$ref": "#/components/schemas/RichEmbeddingInput"}}
          ]},
        "encoding_format": {"type": "string", "description": "Omit or 'float' for number[]; 'base64' for OpenAI-style base64 (little-endian f32 bytes); case and surrounding blanks are ignored."},
        "dimensions": {"type": "integer", "minimum": 1, "maximum": 4294967295, "description": "Model-dependent output dimension (validated by capability matrix)."},
        "user": {"type": "string"}}},
      "RichEmbeddingInput": {"type": "object", "minProperties": 1,
        "description": "At least one of the four members holds a character that is not white space.",
        "anyOf": [
          {"required": ["text"], "properties": {"text": {"$ref": "#/components/schemas/NonBlankText"}}},
          {"required": ["image_url"], "properties": {"image_url": {"$ref": "#/components/schemas/NonBlankText"}}},
          {"required": ["image"], "properties": {"image": {"$ref": "#/components/schemas/NonBlankText"}}},
          {"required": ["video_url"], "properties": {"video_url": {"$ref": "#/components/schemas/NonBlankText"}}}],
        "properties": {"text": {"type": "string"}, "image_url": {"type": "string"}, "image": {"type": "string"}, "video_url": {"type": "string"}}},
      "NonBlankText": {"type": "string", "minLength": 1,
        "description": "Holds a character that is not white space: the server trims Unicode white space from both ends and refuses a text left empty.",
        "pattern": "[^\\t\\n\\u000b\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]"},
      "EmbeddingResponse": {"type": "object", "properties": {
        "object": {"type": "string"}, "data": {"type": "array", "items": {"type": "object"}},
        "model": {"type": "string"}, "usage": {"$ref": "#/components/schemas/Usage"}}},
      "Usage": {"type": "object", "properties": {
        "prompt_tokens": {"type": "integer"}, "completion_tokens": {"type": "integer"}, "total_tokens": {"type": "integer"}}},
      "LoadModelRequest": {"type": "object", "required": ["model"], "properties": {
        "model": {"allOf": [{"$ref": "#/components/schemas/NonBlankText"}], "description": "Model id to register; use the same value in chat `model` field."}}},
      "LoadModelResponse": {"type": "object", "properties": {
        "success": {"type": "boolean"}, "model": {"type": "string"}, "message": {"type": "string"}}},
      "UnloadModelResponse": {"type": "object", "properties": {
        "success": {"type": "boolean"}, "message": {"type": "string"}}}
    }
  }
})json";

// The same rules for programs to read, keyed by operation instead of by URL. It is plain text to
// the compiler, so a missing comma or quote shows only when build_compatibility_matrix parses it.
// In the operation entries the members are lists of strings, and an empty list says that nothing
// falls under that heading; conditionally_implemented exists for chat alone. The legend,
// http_limits and observability entries map names to single strings instead, so a reader cannot
// treat all the members alike.
constexpr const char* kCompatibilityMatrix = R"json({
  "schema_version": 1,
  "legend": {
    "implemented_zh": "已实现",
    "rejected_400_zh": "未实现（HTTP 400 invalid_request_error 等）",
    "ignored_zh": "忽略（静默）"
  },
  "post_v1_chat_completions": {
    "implemented": [
      "model", "messages (string or content parts)",
      "stream (SSE; mlx_ipc_chat_delta_stream / NDJSON deltas, not fake chunking); wall-clock limit VESMAR_CHAT_TIMEOUT_SECS (504 inference_timeout)",
      "max_tokens", "temperature", "top_p", "stop", "logit_bias", "frequency_penalty", "presence_penalty", "n=1 only"
    ],
    "conditionally_implemented": [
      "image content parts when VESMAR_HTTP_VLM=1 or request header x-vesmar-http-vlm: 1",
      "supported image sources in v1: data:image/*;base64 and local controlled path under VESMAR_HTTP_IMAGE_LOCAL_ROOT"
    ],
    "rejected_http_400": [
      "n != 1",
      "VESMAR_OPENAI_TOOLS=reject with non-empty tools/functions or bad tool_choice",
      "VESMAR_OPENAI_RESPONSE_FORMAT=reject with response_format.type not text",
      "remote image_url/http(s) not enabled",
      "audio/video content parts"
    ],
    "ignored": ["user", "message.name", "unknown JSON keys on request object"]
  },
  "post_v1_completions": {
    "implemented": [
      "model", "prompt (string or string[])", "max_tokens", "temperature", "top_p", "stop", "logit_bias",
      "frequency_penalty", "presence_penalty", "echo", "n=1 only (JSON body only)",
      "wall-clock limit VESMAR_CHAT_TIMEOUT_SECS (504 inference_timeout, same as chat)"
    ],
    "rejected_http_400": [
      "stream: true (product boundary: use POST /v1/chat/completions with stream instead)",
      "n != 1"
    ],
    "ignored": ["unknown JSON keys on request object"]
  },
  "post_v1_embeddings": {
    "implemented": [
      "model", "input (string or string[])", "encoding_format omit|float|base64",
      "dimensions (validated by model capability range)",
      "MLX IPC wall-clock timeout (env VESMAR_EMBED_TIMEOUT_SECS; default 240 s; 504 embedding_backend_timeout on expiry; never placeholder vectors)",
      "endpoint concurrency cap VESMAR_EMBED_MAX_INFLIGHT (default 4; separate from chat inference_gate)"
    ],
    "rejected_http_400": [
      "invalid encoding_format", "token array input", "multimodal image/video input (backend not available)",
      "dimensions out of range"
    ],
    "ignored": []
  },
  "get_v1_models": {
    "implemented": [
      "list / get by id; canonical ids only: load-registered + VESMAR_MODEL_PATH basename (path must exist) + GUI engine loaded_model_ids; no hardcoded catalog placeholders; an extra mocktool id (owned_by local-dev) only when VESMAR_OPENAI_LIST_MOCK=1, a listing placeholder that chat and completions refuse with 400 model_not_loaded; ids holding `/` may be sent unencoded in the path (GET /v1/models/org/repo); SQLite explicit alias rows (owned_by alias); basename short ids resolve in try_resolve without duplicate list rows; owned_by is HF org prefix when id contains `/` else local; chat/completions `model` must resolve to a listed canonical id (or explicit alias)"
    ],
    "rejected_http_400": [],
    "ignored": []
  },
  "http_limits": {
    "max_body_bytes_env": "VESMAR_HTTP_MAX_BODY_BYTES (optional; min 8192; default ~32MiB)",
    "chat_wall_clock_timeout_secs_env": "VESMAR_CHAT_TIMEOUT_SECS (default 900 s; HTTP 504 inference_timeout on expiry)",
    "embed_max_inflight_env": "VESMAR_EMBED_MAX_INFLIGHT (default 4; separate from chat inference_gate)"
  },
  "observability": {
    "response_header_request_id": "X-Request-Id (echo client header when valid, else server-generated UUID)",
    "tracing_span": "http_request with field request_id"
  }
})json";

// The error answers of each operation, by status. The JSON errors carry
// `code`; 413, 415, 422 and the unparsable-body 400 are the body reader's
// plain text; 503 is also what any route answers while the server stops.
// Only chat and text completions hold a key to its model list, so only their
// 403 can be `model_not_allowed`.
struct OperationAnswers {
  // Has to be spelled exactly as the key under "paths" in the skeleton, placeholder included, as
  // in "/v1/models/{model_id}". A different spelling raises no error: the lookup in
  // add_error_answers would create a second path entry that holds error answers and nothing else.
  const char* path;
  // Lower case, as OpenAPI writes its operation keys. "GET" would create another member beside
  // "get" and leave the real operation without its error answers.
  const char* method;
  // Lists the error answers only, since the 200 answer with its own schema stands in the skeleton.
  // The order has no effect on the document, because the JSON object sorts its keys. Each status
  // needs a row in kSharedResponses to appear at all.
  std::vector<int> statuses;
  // Changes the description used for 403 and nothing else. Rows that leave it out get false and so
  // the general permission text.
  bool checks_key_models = false;
};

// The statuses follow from what an operation takes and does. Those that read a JSON body list 400,
// 413, 415 and 422, while the two model queries and unload list none of these. The document route
// has no security entry in the skeleton and no 401, 403 or 429 here. Only the three operations
// that run a model can answer 504. Embeddings has no 404: its description says that a model
// missing from the library is refused with 400. A new route needs a row here as well as its
// skeleton entry, or its error answers stay undocumented.
const OperationAnswers kOperationAnswers[] = {
    {"/openapi.json", "get", {503}},
    {"/v1/models", "get", {401, 403, 429, 503}},
    {"/v1/models/{model_id}", "get", {401, 403, 404, 429, 503}},
    {"/v1/models/load", "post", {400, 401, 403, 413, 415, 422, 429, 503}},
    {"/v1/models/unload", "post", {401, 403, 429, 503}},
    {"/v1/chat/completions", "post", {400, 401, 403, 404, 413, 415, 422, 429, 503, 504}, true},
    {"/v1/completions", "post", {400, 401, 403, 404, 413, 415, 422, 429, 503, 504}, true},
    {"/v1/embeddings", "post", {400, 401, 403, 413, 415, 422, 429, 503, 504}},
};

// Gives the name under components.responses that describes each status, so that a text shared by
// several operations is written once. Each status has one row. ForbiddenModel has none, because it
// depends on the operation as well as on the status and is chosen in add_error_answers. A name
// that the skeleton does not define would leave a reference that points nowhere, and nothing here
// checks for that.
constexpr std::pair<int, const char*> kSharedResponses[] = {
    {400, "BadRequest"},           {401, "Unauthorized"},         {403, "Forbidden"},
    {404, "NotFound"},             {413, "PayloadTooLarge"},      {415, "UnsupportedMediaType"},
    {422, "UnprocessableEntity"},  {429, "TooManyRequests"},      {503, "ServiceUnavailable"},
    {504, "GatewayTimeout"},
};

// Adds to the parsed skeleton, so that the long error lists need not be written out under every
// path. For GET /v1/models/{model_id} the skeleton holds only 200; afterwards its responses hold
// 200, 401, 403, 404, 429 and 503, the added five being references. Running it twice would give
// the same document, since each status is assigned and not appended.
void add_error_answers(nlohmann::json& doc) {
  for (const auto& op : kOperationAnswers) {
    // Must be a reference: with a plain auto the answers would go into a copy and be lost. The
    // path serves as one member name, so its slashes need no escaping as they would in a JSON
    // pointer. On a document that can be changed, operator[] creates what it does not find, which
    // is why the table's spelling matters.
    auto& responses = doc["paths"][op.path][op.method]["responses"];
    for (int status : op.statuses) {
      for (const auto& [shared_status, shared_name] : kSharedResponses) {
        // A linear search is enough for ten rows. A status that matches none leaves the loop
        // without adding an answer and without an error, so a new status needs its row in
        // kSharedResponses first.
        if (shared_status != status) continue;
        // Both conditions must hold for the special text. Chat with 403 gets ForbiddenModel, which
        // also explains model_not_allowed; embeddings with 403 gets Forbidden, whose text says
        // that the key's model list is not checked there; chat with 401 keeps the shared name
        // Unauthorized.
        const char* name = status == 403 && op.checks_key_models ? "ForbiddenModel" : shared_name;
        // OpenAPI keys its responses by text, and the JSON library would throw on a number used as
        // an index into an object, so the status is converted. The inner pair of braces is read as
        // one key and value, which makes the value an object with a single $ref. The std::string
        // is needed because two character pointers cannot be added.
        responses[std::to_string(status)] = {{"$ref", std::string("#/components/responses/") + name}};
      }
    }
  }
}

// The body reader takes null for an optional member as if it were left out.
void mark_optional_members_nullable(nlohmann::json& doc) {
  // These are request shapes; answer schemas stay out, since the rule concerns what the server
  // reads. ChatMessage and RichEmbeddingInput are listed by themselves because the requests only
  // refer to them, and the loop does not follow references. LoadModelRequest would gain nothing,
  // its single member being required. A new request schema with optional members has to be added
  // by name.
  for (const char* name :
       {"ChatMessage", "ChatCompletionRequest", "CompletionRequest", "EmbeddingRequest", "RichEmbeddingInput"}) {
    // Taken by reference so that the marks land in the document itself. A name that is not among
    // the schemas would be created here as an empty entry instead of being reported.
    auto& schema = doc["components"]["schemas"][name];
    // RichEmbeddingInput has no required list of its own, and the empty default stands in for it;
    // all four of its members therefore become nullable. Its anyOf alternatives keep their own
    // required lists, so the schema still asks for one member with visible text.
    const auto required = schema.value("required", nlohmann::json::array());
    // The loop changes the property objects and adds no member to the map it walks, so its
    // iteration stays valid.
    for (auto& [member, property] : schema["properties"].items()) {
      // In OpenAPI 3.0 nullable has a meaning only next to a type in the same schema, so members
      // without one are passed over. In ChatMessage, name and tool_call_id are marked, role is not
      // because it is required, and tool_calls is not because it has no type. The members content
      // and stop offer alternatives instead of a type, and the skeleton already marks their string
      // alternative as nullable.
      if (property.contains("type") && std::find(required.begin(), required.end(), member) == required.end()) {
        property["nullable"] = true;
      }
    }
  }
}

}  // namespace

// Parses the constant at each call and hands the caller a tree of its own. The parser throws on
// malformed text, so a typing slip in the constant would make the whole OpenAPI document fail, not
// just this member.
nlohmann::json build_compatibility_matrix() { return nlohmann::json::parse(kCompatibilityMatrix); }

// Returns a complete, independent document; the caller may change it without affecting later
// calls. It takes no arguments and consults no request or setting, so the text describes the
// defaults and the variables that alter them, not the values in force in the running server.
nlohmann::json build_openapi_document() {
  // Throws if the skeleton is not valid JSON. The library keeps object members sorted by name, so
  // the served document does not follow the order in which the skeleton is written.
  auto doc = nlohmann::json::parse(kDocumentSkeleton);
  // This step touches only "paths" and the next only "components", so the two may change places;
  // both need the parsed skeleton.
  add_error_answers(doc);
  mark_optional_members_nullable(doc);
  // Overwrites the @VERSION@ placeholder. The assignment works on the parsed tree, not on the
  // text, so a version with quotes or other special characters could not break the JSON.
  doc["info"]["version"] = std::string(kProductVersion);
  // The skeleton has no description member, so this creates it. The blank line between the halves
  // ends the English paragraph; without it the Chinese heading would continue that line and
  // Markdown would not see a heading.
  doc["info"]["description"] = std::string(kDescriptionEnglish) + "\n\n" + kDescriptionChinese;
  // OpenAPI reserves the prefix x- for extensions, so tools that do not know the member can pass
  // over it. The Chinese description sends readers to this exact name, so renaming it means
  // changing that text too.
  doc["x-vesmar-compatibility"] = build_compatibility_matrix();
  return doc;
}

// Adds the route to the caller's router and does nothing else; the document is first built when a
// request arrives, so an error in one of the JSON constants shows up then and not at start-up.
void register_openapi_route(Router& router) {
  // The handler captures nothing, so no object has to outlive the registration for it. The request
  // is left unnamed because nothing in it matters: each client gets the same document whatever its
  // headers or query. No key is checked in the handler, in line with the path's skeleton entry,
  // which declares no security.
  router.get("/openapi.json", [](HttpRequest&) -> Awaitable<HttpResponse> {
    // Both JSON constants are parsed again for each request. That costs some work per call but
    // leaves no cached document that concurrent requests would have to share. The co_return also
    // makes the lambda a coroutine, as its Awaitable result requires, although it waits for
    // nothing.
    co_return json_response(build_openapi_document());
  });
}

}  // namespace norvix
