// POST /v1/embeddings: input texts to vectors in the OpenAI embeddings format.
// The request's model text maps to an ordered list of registry names, each
// handed in turn to the embedding worker; the first that answers wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "server/embedding_models.h"
#include "server/http/http_message.h"
#include "server/server_state.h"

namespace norvix {

// Bounds of one request's input, checked before any worker is asked: the
// number of items and the estimated tokens of all texts together.
inline constexpr std::size_t kMaxEmbeddingInputs = 2048;
inline constexpr std::uint64_t kMaxEmbeddingInputTokens = 300000;

struct EmbeddingModelInput {
  std::optional<std::string> text, image_url, image, video_url;
};

// The untagged input: one of the forms below, tried in this order.
struct EmbeddingInput {
  enum class Form { Text, Texts, TokenIds, TokenIdLists, Rich };
  Form form = Form::Text;
  std::vector<std::string> texts;             // Text (one), Texts
  std::vector<EmbeddingModelInput> rich;      // Rich (one object counts as a list of one)
};

struct EmbeddingRequest {
  std::string model;
  EmbeddingInput input;
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
};

// Fits a parsed JSON body to the record; the error is the reader's message.
Result<EmbeddingRequest, std::string> embedding_request_from_json(const nlohmann::json& body);

// The ordered, de-duplicated registry names for a model text.
std::vector<std::string> embedding_registry_candidates(const std::string& model, const EmbeddingModelEntry* row);

boost::asio::awaitable<HttpResponse> embeddings_handler(const ApiServerState& state, HttpRequest& req);

}  // namespace norvix
