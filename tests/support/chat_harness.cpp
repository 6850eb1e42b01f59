/*
 * Starts a chat server for tests and talks to it. ChatServer prepares the model folder and
 * settings, launches the harness and picks up the API key, which the request helpers then send as
 * a bearer header. Streamed replies pass through read_events, which cuts the chunked body into raw
 * data fields; EventBody parses those again on each call of its accessors. The probe helpers read
 * the harness's state as JSON, once or until a condition holds.
 */
#include "support/chat_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/mlx_fixture.h"

namespace norvix::test {

// The order matters: the folder must exist before the server starts, and the key is read as soon
// as the harness constructor returns, with no further waiting, so the server must have written it
// by then.
ChatServer::ChatServer(const EnvOverrides& env, std::optional<std::filesystem::path> real_model) {
  const bool fake = !real_model;
  // The size in the fake model's name keeps the memory preflight's estimate small: a folder
  // named without one counts as a 10 GB model, which a busy machine may not have free.
  const auto model_dir = fake ? dir_.path() / "model-0.5b" : *real_model;
  if (fake) std::filesystem::create_directories(model_dir);
  const auto scripts = fake ? fake_workers_dir() : worker_resources_dir();
  const auto key_file = dir_.path() / "key";
  EnvOverrides all = {
      {"VESMAR_PYTHON", test_python()},
      {"VESMAR_MLX_WORKER_SCRIPT", (scripts / (fake ? "fake_mlx_worker.py" : "mlx_ipc_worker.py")).string()},
      {"VESMAR_MLX_SCRIPT", (scripts / (fake ? "fake_mlx_chat.py" : "mlx_ipc_chat.py")).string()},
      {"NORVIX_HARNESS_MODEL_ID", kServedModel},
      {"NORVIX_HARNESS_MODEL_PATH", model_dir.string()},
      {"NORVIX_HARNESS_API_KEY_FILE", key_file.string()},
      {"VESMAR_MODEL_PATH", std::nullopt},
      {"VESMAR_ACTIVATION_KV_SLACK_MB", "512"},  // the memory preflight must not depend on the machine
  };
  // The caller's settings go after the defaults because an override relies on being the later
  // entry for its name.
  all.insert(all.end(), env.begin(), env.end());
  server_ = std::make_unique<ServerHarness>(all);
  std::ifstream in(key_file);
  std::getline(in, key_);
  // A missing key file ends here too, since a failed getline leaves key_ empty.
  if (key_.empty()) throw std::runtime_error("the harness wrote no key; log:\n" + server_->log());
}

// Takes PATH apart at the colons: "/a:/b" tries /a/node, then /b/node. An empty entry gives the
// relative path "node", which means the current directory. The fallback is returned without
// checking that it exists.
std::filesystem::path node_program() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "/usr/bin/node";
}

void point_clients_at(ScopedEnv& env, const ChatServer& server, const std::string& model) {
  env.set("NORVIX_E2E_BASE_URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1")
      .set("NORVIX_E2E_API_KEY", server.key())
      .set("NORVIX_E2E_MODEL", model);
  // Client libraries differ in which spelling they read, so both are cleared; a proxy left set
  // could take the loopback requests.
  for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.set(proxy, std::nullopt);
  }
}

// Without a key no Authorization header is sent at all, whereas an empty key still sends "Bearer "
// with nothing after it.
Headers json_headers(const std::optional<std::string>& key) {
  Headers h = {{"Content-Type", "application/json"}};
  if (key) h.emplace_back("Authorization", "Bearer " + *key);
  return h;
}

std::string chat_body(const std::string& content, bool stream, const std::string& model) {
  nlohmann::json body = {{"model", model},
                         {"messages", nlohmann::json::array({{{"role", "user"}, {"content", content}}})},
                         {"stream", stream}};
  return body.dump();
}

HttpReply post_chat(std::uint16_t port, const std::string& key, const std::string& body) {
  return http_request(port, "POST", "/v1/chat/completions", json_headers(key), body);
}

std::vector<nlohmann::json> EventBody::chunks() const {
  std::vector<nlohmann::json> out;
  for (const auto& d : data) {
    if (d == "[DONE]") continue;
    auto event = nlohmann::json::parse(d);
    if (!event.contains("error")) out.push_back(std::move(event));
  }
  return out;
}

// Answers the first error event found and parses nothing after it.
nlohmann::json EventBody::error() const {
  for (const auto& d : data) {
    if (d == "[DONE]") continue;
    auto event = nlohmann::json::parse(d);
    if (event.contains("error")) return event["error"];
  }
  return nullptr;
}

std::string EventBody::text() const {
  std::string out;
  for (const auto& c : chunks()) {
    const auto& content = c["choices"][0]["delta"]["content"];
    if (content.is_string()) out += content.get<std::string>();
  }
  return out;
}

// The limit is checked between chunks, so a chunk carrying several events can push the count past
// it. Stopping at the limit leaves clean_end false and cut_reason empty, which tells it apart from
// a finished or a broken stream. After a failed read the events gathered so far are kept.
EventBody read_events(HttpConnection& conn, std::optional<std::size_t> max_events) {
  EventBody body;
  std::string buffer;
  try {
    while (!max_events || body.data.size() < *max_events) {
      auto chunk = conn.read_chunk();
      if (!chunk) {
        body.clean_end = true;
        break;
      }
      buffer += *chunk;
      std::size_t end;
      // Chunk borders need not match event borders: from "data: a\n\ndata: b" this takes "a" and
      // keeps the rest until a later chunk brings the blank line.
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        const std::string event = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (event.rfind("data: ", 0) == 0) body.data.push_back(event.substr(6));  // comments are skipped
      }
    }
  } catch (const std::runtime_error& e) {
    body.cut_reason = e.what();
  }
  return body;
}

// Returns after the server has reported "held", so a test can count on the slot being taken. One
// event is read and the connection stays open, because the hold lasts as long as it does. The
// request carries no API key.
SlotHold::SlotHold(const ChatServer& server) : conn_(server.port()) {
  conn_.send(build_request("POST", "/__test/hold_resident", json_headers(std::nullopt), std::string("{}")));
  EXPECT_EQ(conn_.read_head().status, 200);
  EXPECT_EQ(read_events(conn_, 1).data, std::vector<std::string>{"held"});
}

// The HTTP status is not looked at; a body that is not JSON throws.
nlohmann::json probe(std::uint16_t port, const std::string& target) {
  return nlohmann::json::parse(http_request(port, "GET", target).body);
}

// The last reading comes back even when the condition was never met, so callers must check the
// value. The time of each request adds to the 10 ms pauses.
nlohmann::json wait_for_probe(std::uint16_t port, const std::string& target,
                              const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json j;
  for (int i = 0; i < 1000; ++i) {
    j = probe(port, target);
    if (done(j)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return j;
}

// Builds paths and creates nothing; the library folder and the mode file are left to the caller.
EnvOverrides scripted_embedding_env(const std::filesystem::path& dir) {
  return {{"NORVIX_HARNESS_MODELS_LIBRARY", (dir / "library").string()},
          {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (fake_workers_dir() / "fake_embed_worker.py").string()},
          {"VESMAR_MLX_EMBED_SCRIPT", (fake_workers_dir() / "fake_embed_oneshot.py").string()},
          {"NORVIX_FAKE_EMBED_MODE", (dir / "mode").string()},
          {"NORVIX_FAKE_EMBED_LOG", (dir / "worker.log").string()}};
}

}  // namespace norvix::test
