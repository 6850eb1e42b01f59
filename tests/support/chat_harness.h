// The HTTP server harness with API keys and a served model, and small
// helpers for chat requests against it: request bodies, bearer headers, and
// reading a server-sent-event body event by event. Single-threaded test use,
// except `post_chat`, which any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_harness.h"
#include "support/temp_dir.h"

namespace norvix::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The id under which the harness serves its registered model.
inline constexpr const char* kServedModel = "org/tiny";

// A harness that enforces API keys (one full-access key, `key()`) and serves
// `kServedModel`. With `real_model` unset, the model is an empty folder and
// the fake workers answer (fake_mlx_worker.py resident, fake_mlx_chat.py per
// request); with it, the real worker scripts run that model folder. `env`
// adds or overrides settings.
class ChatServer {
 public:
  explicit ChatServer(const EnvOverrides& env = {}, std::optional<std::filesystem::path> real_model = std::nullopt);

  std::uint16_t port() const { return server_->port(); }
  const std::string& key() const { return key_; }
  ServerHarness& harness() { return *server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<ServerHarness> server_;
  std::string key_;
};

// The first "node" on PATH, else /usr/bin/node.
std::filesystem::path node_program();

// Points the client programs of tests/python and tests/node at `server`
// (NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY, NORVIX_E2E_MODEL) and clears the
// proxy variables, for as long as `env` lives.
void point_clients_at(ScopedEnv& env, const ChatServer& server, const std::string& model = kServedModel);

// Content-Type JSON and, when given, "Authorization: Bearer <key>".
Headers json_headers(const std::optional<std::string>& key);

// {"model", "messages": [{"role":"user","content"}], "stream"}.
std::string chat_body(const std::string& content, bool stream, const std::string& model = kServedModel);

// One non-streamed request on a fresh connection.
HttpReply post_chat(std::uint16_t port, const std::string& key, const std::string& body);

// The data fields of a server-sent-event body, read from an open connection
// whose head was read, and how the body ended.
struct EventBody {
  std::vector<std::string> data;  // in order; "[DONE]" stays as text
  bool clean_end = false;         // the chunked body ended with its last chunk
  std::string cut_reason;         // otherwise why reading stopped
  // The parsed chunks (every data field but "[DONE]" and an error event).
  std::vector<nlohmann::json> chunks() const;
  // The "error" member of the error event a failed stream ends with; null when none.
  nlohmann::json error() const;
  // The content deltas joined.
  std::string text() const;
};
// Reads up to `max_events` events (all when unset), then stops.
EventBody read_events(HttpConnection& conn, std::optional<std::size_t> max_events = std::nullopt);

// Holds the resident worker's slot (/__test/hold_resident) until release().
class SlotHold {
 public:
  explicit SlotHold(const ChatServer& server);
  void release() { conn_.abort(); }

 private:
  HttpConnection conn_;
};

// GET of a harness probe as JSON (/__test/admission, /__test/usage).
nlohmann::json probe(std::uint16_t port, const std::string& target);
// Polls the probe until `done` holds (about 10 s at most); answers the last reading.
nlohmann::json wait_for_probe(std::uint16_t port, const std::string& target,
                              const std::function<bool(const nlohmann::json&)>& done);

// The settings that serve embeddings from the scripted worker and one-shot
// script: the models library `dir`/library, the mode file `dir`/mode and the
// workers' log `dir`/worker.log.
EnvOverrides scripted_embedding_env(const std::filesystem::path& dir);

}  // namespace norvix::test
