// The number of token ids a model folder's tokenizer can turn back into text,
// read from its tokenizer.json. Many checkpoints pad the model's output (the
// config's vocab_size) past that table; an id in the padding names no token.
// Safe to call from any thread: results are kept per file behind a mutex.
// The first look at a file (or at a changed one) reads it whole, up to
// 64 MiB: call it on a blocking pool, never on a connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvix {

// One more than the largest id of the vocabulary and the added tokens of
// `model_dir`/tokenizer.json; nullopt when there is no such readable file
// (a folder with only a SentencePiece model file, say).
std::optional<std::uint64_t> tokenizer_size(const std::string& model_dir);

// The same over the text of a tokenizer.json.
std::optional<std::uint64_t> tokenizer_size_of(std::string_view tokenizer_json);

}  // namespace norvix
