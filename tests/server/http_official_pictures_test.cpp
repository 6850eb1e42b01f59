// Pictures on the official backend over HTTP. The vision server is the
// scripted upstream (fake_official_server.py), started by the backend through
// a stand-in interpreter in place of `python -m mlx_vlm.server`, so the test
// sees every body it receives. A local file under
// VESMAR_HTTP_IMAGE_LOCAL_ROOT reaches it as the bytes the core read and
// checked, never as a path it would open by itself; a file the core must not
// read is refused with a 400 before anything is forwarded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// A GIF with a w x h screen and one frame of fw x fh (empty image data).
std::string gif(std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh) {
  return "GIF89a" + le16(w) + le16(h) + std::string(3, '\0') + "," + le16(0) + le16(0) + le16(fw) + le16(fh) +
         std::string("\0\x02\0;", 4);
}

// Runs `python -m mlx_vlm.server ARGS` as the scripted upstream recording into
// `dir`, and anything else with the test interpreter.
fs::path stand_in_interpreter(const fs::path& dir) {
  const auto path = dir / "python";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = -m ] && [ \"$2\" = mlx_vlm.server ]; then\n  shift 2\n  exec '" << test_python()
                      << "' '" << (fake_workers_dir() / "fake_official_server.py").string() << "' --scenario '"
                      << (dir / "scenario.json").string() << "' --record '" << (dir / "record.jsonl").string()
                      << "' \"$@\"\nfi\nexec '" << test_python() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The image URLs of the bodies the upstream received since the last call.
std::vector<std::string> forwarded_urls(const fs::path& record) {
  std::vector<std::string> urls;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const auto body = json::parse(line);
    for (const auto& m : body["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const auto& part : m["content"]) {
        if (part["type"] != "text") urls.push_back(part.dump());
      }
    }
  }
  fs::remove(record);
  return urls;
}

TEST(HttpOfficialPictures, LocalFilesReachTheVisionServerAsTheCheckedBytes) {
  TempDir dir;
  const auto root = dir / "images";
  const std::string small = gif(2, 2, 2, 2);
  write_file(root / "ok.gif", small);
  write_file(root / "sub/photo.jpg", small);
  write_file(root / "bomb.gif", gif(1, 1, 12000, 12000));
  ASSERT_EQ(::mkfifo((root / "pipe.gif").c_str(), 0600), 0);
  write_file(dir / "secret.gif", small);
  fs::create_symlink(dir / "secret.gif", root / "link.gif");
  write_file(dir / "vision-0.5b/config.json", R"({"model_type": "qwen2_vl", "vision_config": {"depth": 2}})");
  write_file(dir / "scenario.json", R"({"chat": {"status": 200, "body": "{\"choices\":[{\"message\":{\"content\":\"seen\"}}]}"}})");
  ChatServer server({{"VESMAR_HTTP_VLM", "1"},
                     {"VESMAR_INFERENCE_BACKEND", "official"},
                     {"VESMAR_PYTHON", stand_in_interpreter(dir.path()).string()},
                     {"VESMAR_HTTP_IMAGE_LOCAL_ROOT", root.string()},
                     {"NORVIX_HARNESS_MODEL_PATH", (dir / "vision-0.5b").string()}});
  const auto body_with = [](const std::string& url) {
    return json{{"model", kServedModel},
                {"messages",
                 {{{"role", "user"},
                   {"content", {{{"type", "text"}, {"text", "what is this"}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}}}
        .dump();
  };
  const auto sent = [](const std::string& mime, const std::string& bytes) {
    return json{{"type", "image_url"}, {"image_url", {{"url", "data:" + mime + ";base64," + base64_encode(bytes)}}}}.dump();
  };
  const struct {
    std::string url;
    std::string code;     // the error's code; empty: answered
    std::string refused;  // part of the error's message
    std::string forwarded;
  } cases[] = {
      {"./ok.gif", "", "", sent("image/gif", small)},
      {"./sub/../sub/photo.jpg", "", "", sent("image/jpeg", small)},
      {"file://" + (root / "ok.gif").string(), "", "", sent("image/gif", small)},
      {"./pipe.gif", "invalid_image_input", "failed to read local image: not a regular file", ""},
      {"./link.gif", "invalid_image_input", "local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT", ""},
      {"./bomb.gif", "mlx_vlm_runtime", "image 1 (bomb.gif) (12000x12000) exceeds the decoded image limit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto reply = post_chat(server.port(), server.key(), body_with(c.url));
    const auto answer = json::parse(reply.body);
    if (c.code.empty()) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(answer["choices"][0]["message"]["content"], "seen");
      EXPECT_EQ(forwarded_urls(dir / "record.jsonl"), std::vector<std::string>{c.forwarded});
    } else {
      ASSERT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(answer["error"]["code"], c.code);
      EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.refused), std::string::npos) << reply.body;
      EXPECT_TRUE(forwarded_urls(dir / "record.jsonl").empty());
    }
  }
}

}  // namespace
}  // namespace norvix::test
