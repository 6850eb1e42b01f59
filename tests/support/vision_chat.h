// Image chats for the live tests on the tiny generated vision-language model
// (tiny_vlm_dir()): the model id the server runs it under, a picture it
// reads, the environment its server needs, and a request body.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/server_harness.h"

namespace norvix::test {

// A vision model id (the capability check passes) for whichever checkpoint the
// server runs; the size in the name keeps the load's memory estimate small.
inline const std::string kVisionModel = "org/tiny-qwen2-vl-0.5b";
// The tiny model's answer to any question, picture or not.
inline const std::string kVisionAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";
inline const std::string kVisionQuestion = "what is this picture";
// A 56x56 PNG (a colour gradient): four image tokens between the vision start and end markers.
inline const std::string kTinyPng =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAADgAAAA4CAIAAAAn5KxJAAAAWUlEQVR4nO3OwQnAMADEsCtk8IzeJfwJSHgAf9s92wudPcFozW"
    "jNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaO0HCLoDFuRQSFIAAAAASUVORK5CYII=";

// Pictures allowed over HTTP, nothing fetched, the MLX backend, the served
// model under kVisionModel; `resident` false sends every chat to the
// per-request script.
inline EnvOverrides vision_env(bool resident) {
  return {{"HF_HUB_OFFLINE", "1"},
          {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"},
          {"VESMAR_HTTP_VLM", "1"},
          {"VESMAR_INFERENCE_BACKEND", std::nullopt},
          {"NORVIX_HARNESS_MODEL_ID", kVisionModel},
          {"VESMAR_MLX_RESIDENT", resident ? std::optional<std::string>() : std::optional<std::string>("0")}};
}

// A greedy chat asking kVisionQuestion, with `image` (a data URL) when given.
inline nlohmann::json vision_chat_body(bool stream, const std::optional<std::string>& image) {
  using nlohmann::json;
  json content = json::array({{{"type", "text"}, {"text", kVisionQuestion}}});
  if (image) content.push_back({{"type", "image_url"}, {"image_url", {{"url", *image}}}});
  return {{"model", kVisionModel},
          {"messages", json::array({{{"role", "user"}, {"content", content}}})},
          {"stream", stream},
          {"temperature", 0}};
}

// A logit bias under which the tiny model never ends by itself: its end of
// sequence (token 1) is barred and "w0" (token 9) always wins, so an answer
// runs to its max_tokens.
inline nlohmann::json endless_vision_bias() { return {{"1", -100}, {"9", 100}}; }

}  // namespace norvix::test
