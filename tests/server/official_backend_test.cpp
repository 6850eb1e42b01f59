// The official backend against a scripted upstream (fake_official_server.py)
// started as its own child: the bodies it sends, the answers it reads, and
// how it starts, reuses and stops its servers. Last, the real `mlx_vlm.server`
// started the same way, refusing the tiny text-only model.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/base64.h"
#include "inference/mlx_bootstrap.h"
#include "inference/python_interpreter.h"
#include "platform/process.h"
#include "server/official_backend.h"
#include "server/official_upstream.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// Runs one coroutine to its end on an io_context of its own and hands back its result. The
// optional lets T go without a default constructor. An exception is caught by the completion
// handler and thrown again here, before the optional is read, since it would be empty then. The
// context dies on return, so objects bound to it must be gone by the time the coroutine ends.
template <class T>
T run_coro(asio::awaitable<T> coro) {
  asio::io_context ioc;
  std::optional<T> out;
  auto wrapped = [](asio::awaitable<T> c, std::optional<T>& into) -> asio::awaitable<void> { into.emplace(co_await std::move(c)); };
  std::exception_ptr error;
  asio::co_spawn(ioc, wrapped(std::move(coro), out), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Port 0 with the last field false means that no port was set, so the child gets a free one from
// the system.
OfficialEndpoint any_port() { return OfficialEndpoint{0, "", 0, false}; }

// Picture headers of a given size in each format a chat takes, as base64:
// what the vision server's decoder reads before it decodes any pixel.
std::string be32(std::uint32_t v) {
  // Each cast keeps the low byte of its shifted value, which puts the most significant byte first.
  // The braces build a string from a list of four characters.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The braces select the list constructor. With parentheses the same two values would be taken as a
// count and a fill character.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The low half goes first. le16 drops the bits above sixteen, so v needs no mask.
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

// The chunk is its length 13, the name, the sizes, five bytes of format fields and four bytes in
// the place of the CRC. The CRC is left zero, and pictures built this way are still expected to
// pass. Explicit lengths are needed because the literals hold zero bytes, at which a plain C
// string would end.
std::string ihdr(std::uint32_t w, std::uint32_t h) {
  return std::string("\0\0\0\x0dIHDR", 8) + be32(w) + be32(h) + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}
std::string png(std::uint32_t w, std::uint32_t h) { return base64_encode("\x89PNG\r\n\x1a\n" + ihdr(w, h)); }
// A PNG whose header is followed by more `chunks` (bytes as stored).
std::string png_with(std::uint32_t w, std::uint32_t h, const std::string& chunks) {
  return base64_encode("\x89PNG\r\n\x1a\n" + ihdr(w, h) + chunks);
}
// An animation frame control chunk: frame w x h at (x, y).
std::string fctl(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  // The literal is split before "fcTL" because the f would otherwise be read as another hex digit
  // of \x1a. The length 26 covers four bytes of sequence number, sixteen of sizes and offsets, and
  // six of delay and frame handling. The last four zero bytes take the place of the CRC.
  return std::string("\0\0\0\x1a" "fcTL\0\0\0\0", 12) + be32(w) + be32(h) + be32(x) + be32(y) +
         std::string("\0\x01\0\x0a\0\0\0\0\0\0", 10);
}
// A baseline frame header of w x h, three components.
std::string sof(std::uint32_t w, std::uint32_t h) {
  // Height comes before width, each in two bytes, so sizes above 65535 would be cut. The length 17
  // counts its own two bytes, the precision, the sizes, the component count and three bytes for
  // each of three components.
  return std::string("\xff\xc0\0\x11\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h) +
         static_cast<char>(w >> 8) + static_cast<char>(w) + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
}
// A JFIF segment, `pad` bytes of metadata segments, then the frame header.
std::string jpeg(std::uint32_t w, std::uint32_t h, std::size_t pad = 0) {
  std::string b("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  // The step takes the same minimum as the body because pad does not change in between. A
  // segment's length field has sixteen bits, so the padding is split: 200000 bytes become three
  // segments of 60000 and one of 20000.
  for (; pad > 0; pad -= std::min<std::size_t>(pad, 60000)) {
    const std::size_t n = std::min<std::size_t>(pad, 60000);
    // The stored length includes its own two bytes, so 60000 bytes of padding are written as
    // 60002, or 0xEA62.
    b += std::string("\xff\xe1", 2) + static_cast<char>((n + 2) >> 8) + static_cast<char>((n + 2) & 0xff) +
         std::string(n, 'x');
  }
  return base64_encode(b + sof(w, h));
}
// JPEG frame headers one after the other, sizes as given.
std::string jpeg_frames(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
  // There is no JFIF segment here: the frame headers follow the start marker directly, so a reader
  // that stops at the first one misses a later, larger size.
  std::string b("\xff\xd8", 2);
  for (const auto& [w, h] : sizes) b += sof(w, h);
  return base64_encode(b);
}
// The three zero bytes declare no global colour table, so the first block starts right after these
// 13 bytes.
std::string gif_screen(std::uint32_t w, std::uint32_t h) { return "GIF89a" + le16(w) + le16(h) + std::string(3, '\0'); }
std::string gif(std::uint32_t w, std::uint32_t h) { return base64_encode(gif_screen(w, h)); }
// An image descriptor for a frame of w x h at (x, y), with empty image data.
std::string gif_frame(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // The zero flag byte means no local colour table. A code size of 2 and an empty sub-block
  // follow, which closes the image data, so another block can come straight after.
  return "," + le16(x) + le16(y) + le16(w) + le16(h) + std::string("\0\x02\0", 3);
}
// The RIFF size counts what follows it: four bytes of "WEBP", eight of chunk header and the body.
// The 14-byte body of webp_vp8 gives 26.
std::string webp(std::string_view chunk, std::string body) {
  return base64_encode("RIFF" + le32(4 + 8 + static_cast<std::uint32_t>(body.size())) + "WEBP" + std::string(chunk) +
                       le32(static_cast<std::uint32_t>(body.size())) + body);
}
// The low three bytes of the little-endian form. Larger values lose their top byte.
std::string le24(std::uint32_t v) { return le32(v).substr(0, 3); }
// An extended WebP: its canvas, then `more_chunks` (bytes as stored).
std::string webp_vp8x(std::uint32_t w, std::uint32_t h, const std::string& more_chunks = "") {
  // Canvas sizes are stored less one, so 1x1 is written as zeros and a size of 0 would wrap
  // around. The flag bytes stay zero even when animation frames follow, and the limit test still
  // expects those frames to count.
  const std::string chunks = "VP8X" + le32(10) + std::string(4, '\0') + le24(w - 1) + le24(h - 1) + more_chunks;
  return base64_encode("RIFF" + le32(4 + static_cast<std::uint32_t>(chunks.size())) + "WEBP" + chunks);
}
// An animation frame chunk: w x h at (x, y), holding no bitstream.
std::string webp_anmf(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  // Offsets are stored halved, so an odd one is rounded down: 9000 is written as 4500. Sizes are
  // stored less one. The last four bytes hold the duration and the flags, which makes 16 in all.
  return "ANMF" + le32(16) + le24(x / 2) + le24(y / 2) + le24(w - 1) + le24(h - 1) + std::string(4, '\0');
}
std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
  // Both sizes share one 32-bit word, 14 bits each and less one, with the shift applied before the
  // OR. So 16384 is the largest side, stored as 16383 with all 14 bits set.
  return webp("VP8L", "\x2f" + le32((w - 1) | (h - 1) << 14) + std::string(8, '\0'));
}
std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
  // A three-byte frame tag and the start code come before the sizes. The top two bits of each size
  // field are a scale, so 16383 is the largest side that leaves them zero.
  return webp("VP8 ", std::string("\0\0\0\x9d\x01\x2a", 6) + le16(w) + le16(h) + std::string(4, '\0'));
}
// The height is signed: a negative one means that rows are stored top to bottom, and the cast
// keeps its bit pattern. The 14 bytes of file header are followed by an info header of 40, made of
// three fields of four bytes and 28 zeros.
std::string bmp(std::uint32_t w, std::int32_t h) {
  return base64_encode("BM" + std::string(12, '\0') + le32(40) + le32(w) + le32(static_cast<std::uint32_t>(h)) +
                       std::string(28, '\0'));
}

// A backend whose servers are the scripted upstream, playing `scenario`.
class OfficialBackendTest : public ::testing::Test {
 protected:
  // The file has to exist before a child is started with its path, even for tests that set no
  // scenario of their own.
  void SetUp() override { set_scenario(json::object()); }

  // Tests rewrite this file while a server is running and expect its next answer to follow the new
  // scenario without a restart.
  void set_scenario(const json& scenario) { test::write_file(dir_ / "scenario.json", scenario.dump()); }

  // The launcher keeps a pointer to the fixture, so the backend must be gone before the fixture
  // is. Tests hold it in a local variable for that. The text endpoint can be chosen; the vision
  // endpoint takes a free port.
  std::unique_ptr<OfficialMlxBackend> make_backend(OfficialEndpoint text = any_port()) {
    const auto script = (test::fake_workers_dir() / "fake_official_server.py").string();
    return std::make_unique<OfficialMlxBackend>(
        text, any_port(), [this, script](std::string_view, std::uint16_t port) {
          // Counted when the backend asks for the command line, before the child runs, so a start
          // that fails is counted as well.
          ++spawns_;
          return OfficialServerLaunch{test::test_python(),
                                      {script, "--scenario", (dir_ / "scenario.json").string(), "--record",
                                       (dir_ / "record.jsonl").string(), "--port", std::to_string(port)},
                                      build_child_environment({})};
        });
  }

  // The bodies the upstream received, in order.
  std::vector<json> recorded() {
    std::vector<json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    // Removing the file makes the next call return just the bodies that came since this one. The
    // upstream has to open it anew for each record, as a handle kept open would go on writing to
    // the removed file. When nothing was sent there is no file: the loop reads nothing, the
    // removal does no harm and the list is empty.
    std::filesystem::remove(dir_ / "record.jsonl");
    return out;
  }

  // The vision flag chooses which of the two servers gets the request. Tests attach files to
  // messages[1], the user's turn. The model path is passed on as the body's "model" field.
  static BackendChatRequest request(bool vision = false) {
    BackendChatRequest r;
    r.model_path = "/models/tiny";
    r.max_tokens = 32;
    r.vision = vision;
    r.messages = {{"system", "be brief", std::nullopt}, {"user", "hi", std::nullopt}};
    return r;
  }

  // Every item of a stream: deltas joined with "|", an error as "ERR:<text>".
  // The stream lives inside the run, as a route's stream does.
  static std::string drain(OfficialMlxBackend& backend, BackendChatRequest r) {
    // The coroutine refers to its locals through the lambda, a temporary that lives until run_coro
    // has returned. Storing the awaitable for later use would leave those references dangling.
    return run_coro([&]() -> asio::awaitable<std::string> {
      auto stream = backend.chat_stream(std::move(r));
      std::string all;
      for (;;) {
        auto item = co_await stream->next();
        // An empty item marks the end of the stream. An error arrives as an ordinary item and does
        // not stop the loop by itself.
        if (!item) break;
        if (!all.empty()) all += "|";
        all += item->is_error ? "ERR:" + item->text : item->text;
      }
      co_return all;
    }());
  }

  test::TempDir dir_;
  std::atomic<int> spawns_{0};
};

// Another program: a socket listening on a free port of 127.0.0.1 that never accepts.
class ForeignListener {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket has to
  // listen, since the kernel then completes a connection by itself and contacted() can find it
  // later. Without SOCK_NONBLOCK, contacted() would wait forever when nobody has connected.
  ForeignListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ForeignListener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Takes a waiting connection off the queue, so a second call reports a further connection, not
  // the same one again.
  bool contacted() const { return ::accept(fd_, nullptr, nullptr) >= 0; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST_F(OfficialBackendTest, BodiesSent) {
  auto backend = make_backend();
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}});
  const json text_messages = json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}});
  const auto with_files = [] {
    auto r = request(true);
    // The type is written in capitals to show that it goes into the data URL unchanged. The PDF
    // has to disappear from the body without an error.
    r.messages[1].files = std::vector<IpcFilePart>{{"image", "IMAGE/PNG", png(1, 1), std::nullopt},
                                                   {"file", "application/pdf", "JVBE", std::nullopt}};
    return r;
  };
  const auto with_options = [] {
    auto r = request();
    // Widening 0.2f to a double gives about 0.200000003, which is not equal to the 0.2 expected
    // below. The body must therefore carry the short decimal form of the float.
    r.options.temperature = 0.2f;
    r.options.top_p = 0.5f;
    r.options.stop = std::vector<std::string>{"END"};
    r.options.logit_bias = std::map<std::string, double>{{"5", 10.0}};
    r.options.frequency_penalty = 0.1f;
    r.options.presence_penalty = 0.3f;
    // These characters are refused as a picture by the vision road. A text request leaves
    // attachments out, so they cause no error here.
    r.messages[1].files = std::vector<IpcFilePart>{{"image", "image/png", "iVBO", std::nullopt}};
    return r;
  };
  const auto raw = [] {
    auto r = request(true);
    // The request still carries its ordinary messages, and the expected body shows that the raw
    // ones replace them.
    r.raw_messages = std::vector<json>{{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "raw"}}})}}};
    return r;
  };
  // Options that are not set are still sent: temperature and top_p with these values, stop and
  // logit_bias as null.
  const json defaults = {{"model", "/models/tiny"}, {"stream", false}, {"max_tokens", 32}, {"temperature", 0.7},
                         {"top_p", 0.9}, {"stop", nullptr}, {"logit_bias", nullptr}};
  struct Case {
    const char* name;
    BackendChatRequest request;
    json expect;  // merged over `defaults`
  };
  const Case cases[] = {
      {"text: absent penalties as 0.0, no attachments", request(),
       {{"messages", text_messages}, {"frequency_penalty", 0.0}, {"presence_penalty", 0.0}}},
      {"text: options as set, attachments left out", with_options(),
       {{"messages", text_messages}, {"temperature", 0.2}, {"top_p", 0.5}, {"stop", {"END"}},
        {"logit_bias", {{"5", 10.0}}}, {"frequency_penalty", 0.1}, {"presence_penalty", 0.3}}},
      {"vision: parts built, mime as written, other files left out", with_files(),
       {{"messages", json::array({{{"role", "system"}, {"content", "be brief"}},
                                  {{"role", "user"},
                                   {"content", json::array({{{"type", "text"}, {"text", "hi"}},
                                                            {{"type", "image_url"},
                                                             {"image_url", {{"url", "data:IMAGE/PNG;base64," + png(1, 1)}}}}})}}})},
        {"frequency_penalty", 0.0}, {"presence_penalty", 0.0}}},
      {"vision: raw messages unchanged", raw(),
       {{"messages", json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "raw"}}})}}})},
        {"frequency_penalty", 0.0}, {"presence_penalty", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_coro(backend->chat(c.request));
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto expect = defaults;
    // The update replaces whole top-level keys, so a case lists just what differs from the
    // defaults.
    expect.update(c.expect);
    const auto sent = recorded();
    // A single body per request also shows that start-up checks leave nothing in the record.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expect);
  }
  // A stream asks for usage in the last chunk.
  set_scenario({{"stream", {{"chunks", {"data: [DONE]\n"}}}}});
  EXPECT_EQ(drain(*backend, request()), "");
  const auto sent = recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stream"], true);
  EXPECT_EQ(sent[0]["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(spawns_, 2);  // one text server, one vision server, each reused
}

TEST_F(OfficialBackendTest, OnlyPicturesReachTheVisionServer) {
  auto backend = make_backend();
  // The second picture of the conversation, after a PNG in an earlier message.
  const auto second_picture = [](std::string mime, std::string data) {
    auto r = request(true);
    r.messages[0].files = std::vector<IpcFilePart>{{"image", "image/png", png(8, 8), std::nullopt}};
    // The text file stands before the picture but does not count as one, so the refusal speaks of
    // image 2 and not image 3. The name in its brackets is the attachment's own.
    r.messages[1].files = std::vector<IpcFilePart>{{"file", "text/plain", "aGk=", std::nullopt},
                                                   {"image", std::move(mime), std::move(data), "p.img"}};
    return r;
  };
  // The bytes decide, not the declared type: EPS content marked image/png is refused. A known
  // signature is not enough either, as the header must reach as far as the picture's size. The
  // "not base64" row is the PNG signature row without its closing "=".
  const struct {
    const char* name;
    const char* mime;
    std::string data;  // base64 of the leading bytes
    bool sent;
  } cases[] = {
      {"JPEG", "image/jpeg", jpeg(4, 4), true},
      {"GIF", "image/gif", gif(1, 1), true},
      {"WebP", "image/webp", webp_vp8(2, 2), true},
      {"BMP", "image/bmp", bmp(3, 3), true},
      {"JPEG without a frame header", "image/jpeg", "/9j/4AAQSkZJRgA=", false},
      {"WebP cut after its chunk name", "image/webp", "UklGRiQAAABXRUJQVlA4IA==", false},
      {"BMP cut inside its header", "image/bmp", "Qk06AAAAAAAAAA==", false},
      {"PNG signature alone", "image/png", "iVBORw0KGgo=", false},
      {"EPS", "image/png", "JSFQUy1BZG9iZS0zLjAgRVBTRi0zLjAK", false},
      {"PDF", "image/jpeg", "JVBERi0xLjQK", false},
      {"SVG", "image/svg+xml", "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=", false},
      {"RIFF that is not WebP", "image/webp", "UklGRiQAAABXQVZFZm10IA==", false},
      {"cut inside the PNG signature", "image/png", "iVBO", false},
      {"not base64", "image/png", "iVBORw0KGgo", false},
      // Headers that the decoder would read another way than the check.
      {"JPEG whose frame headers disagree", "image/jpeg", jpeg_frames({{1, 1}, {6000, 6000}}), false},
      {"PNG whose headers disagree", "image/png", png_with(1, 1, ihdr(6000, 6000)), false},
      {"GIF with bytes between its blocks", "image/gif", base64_encode(gif_screen(1, 1) + "x" + gif_frame(0, 0, 1, 1)),
       false},
  };
  const std::string refusal = "mlx_vlm_runtime|image 2 (p.img) cannot be decoded: its bytes are not a known picture format";
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_coro(backend->chat(second_picture(c.mime, c.data)));
    if (c.sent) {
      EXPECT_TRUE(reply.ok()) << reply.error();
    } else {
      EXPECT_EQ(reply.ok() ? "" : reply.error(), refusal);
    }
    // A refusal has to come before anything is sent, so the record stays empty for it even though
    // the server is already running for the accepted pictures.
    EXPECT_EQ(recorded().size(), c.sent ? 1u : 0u);
  }
  // The same table goes through the streaming road, where a refusal arrives as an error item with
  // the same words.
  set_scenario({{"stream", {{"chunks", {"data: [DONE]\n"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(*backend, second_picture(c.mime, c.data)), c.sent ? "" : "ERR:" + refusal);
    EXPECT_EQ(recorded().size(), c.sent ? 1u : 0u);
  }
}

// The pictures' decoded pixels (three bytes each, at the size the decoder
// allocates: every frame counts, not only the first header) are held to the
// attachment limit before anything is sent, with the workers' words;
// 4096x4096 is the limit exactly.
TEST_F(OfficialBackendTest, PicturesPastTheDecodedLimitAreNotForwarded) {
  auto backend = make_backend();
  const auto with = [](std::vector<std::string> pictures) {
    auto r = request(true);
    // The attachments are optional, so emplace creates the empty list and gives a reference to
    // fill.
    auto& files = r.messages[1].files.emplace();
    for (auto& p : pictures) files.push_back({"image", "image/png", std::move(p), std::nullopt});
    return r;
  };
  // n is the picture's position in the request, counted from 1, and size is the text expected in
  // the brackets.
  const auto past = [](int n, const char* size) {
    return "mlx_vlm_runtime|image " + std::to_string(n) + " (" + size +
           ") exceeds the decoded image limit of 50331648 bytes";
  };
  // The limit is 4096 x 4096 x 3 = 50331648 bytes, so one more row is 12288 too many. A frame's
  // offset adds to its size: 60000 + 5000 gives 65000, and 9000 + 64 gives 9064. Pictures add up
  // over the request: two of 3000x3000 take 27000000 bytes each, 54000000 together, and the
  // refusal names the second, which crosses the limit.
  const struct {
    const char* name;
    std::vector<std::string> pictures;
    std::string refusal;  // empty: sent
  } cases[] = {
      {"PNG at the limit", {png(4096, 4096)}, ""},
      {"PNG one row past it", {png(4096, 4097)}, past(1, "4096x4097")},
      {"PNG 4200x4200", {png(4200, 4200)}, past(1, "4200x4200")},
      {"PNG 10000x10000", {png(10000, 10000)}, past(1, "10000x10000")},
      {"JPEG frame header after 200 KB of metadata", {jpeg(5000, 4000, 200000)}, past(1, "5000x4000")},
      {"small JPEG after 200 KB of metadata", {jpeg(64, 48, 200000)}, ""},
      {"GIF screen", {gif(65535, 65535)}, past(1, "65535x65535")},
      {"GIF frame past its 1x1 screen",
       {base64_encode(gif_screen(1, 1) + gif_frame(0, 0, 1, 1) + gif_frame(0, 0, 12000, 12000) + ";")},
       past(1, "12000x12000")},
      {"GIF frame placed far out on a small screen",
       {base64_encode(gif_screen(64, 64) + gif_frame(60000, 60000, 5000, 5000))}, past(1, "65000x65000")},
      {"small GIF animation", {base64_encode(gif_screen(64, 64) + gif_frame(0, 0, 64, 64) + gif_frame(8, 8, 32, 32))},
       ""},
      {"JPEG frame headers that agree", {jpeg_frames({{64, 48}, {64, 48}})}, ""},
      {"PNG animation frame past its canvas", {png_with(1, 1, fctl(10000, 10000, 0, 0))}, past(1, "10000x10000")},
      {"WebP animation frame past its canvas", {webp_vp8x(1, 1, webp_anmf(10000, 10000, 0, 0))},
       past(1, "10000x10000")},
      {"WebP animation frame placed past its canvas", {webp_vp8x(64, 64, webp_anmf(64, 64, 9000, 9000))},
       past(1, "9064x9064")},
      {"WebP extended canvas", {webp_vp8x(10000, 10000)}, past(1, "10000x10000")},
      {"WebP lossless", {webp_vp8l(16384, 16384)}, past(1, "16384x16384")},
      {"WebP lossy", {webp_vp8(16383, 16383)}, past(1, "16383x16383")},
      {"BMP stored top to bottom", {bmp(10000, -10000)}, past(1, "10000x10000")},
      {"two pictures together", {png(3000, 3000), png(3000, 3000)}, past(2, "3000x3000")},
  };
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run_coro(backend->chat(with(c.pictures)));
    // An accepted picture is turned into an empty string, so one comparison covers both outcomes
    // and shows the error text on a mismatch.
    EXPECT_EQ(reply.ok() ? "" : reply.error(), c.refusal);
    EXPECT_EQ(recorded().size(), c.refusal.empty() ? 1u : 0u);
  }
  set_scenario({{"stream", {{"chunks", {"data: [DONE]\n"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(*backend, with(c.pictures)), c.refusal.empty() ? "" : "ERR:" + c.refusal);
    EXPECT_EQ(recorded().size(), c.refusal.empty() ? 1u : 0u);
  }
}

// Twenty callers sending a picture bomb at once start no server.
TEST_F(OfficialBackendTest, ConcurrentRefusalsStartNothing) {
  auto backend = make_backend();
  auto r = request(true);
  r.messages[1].files = std::vector<IpcFilePart>{{"image", "image/png", png(10000, 10000), std::nullopt}};
  asio::io_context ioc;
  // A plain int is enough because the one thread in ioc.run() runs all the coroutines.
  int refused = 0;
  // The coroutines use the request, the counter and this lambda by reference, so all three have to
  // outlive ioc.run().
  const auto one = [&]() -> asio::awaitable<void> {
    const auto reply = co_await backend->chat(r);
    if (!reply.ok() && reply.error().find("exceeds the decoded image limit") != std::string::npos) ++refused;
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(ioc, one(), asio::detached);
  ioc.run();
  // The detached token drops each coroutine's outcome, so this count is what shows that all twenty
  // ended with the size refusal.
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(spawns_, 0);
  EXPECT_FALSE(backend->server_pid(true));
}

// An upstream error that repeats the request (a validation error's "input")
// reaches the caller with each picture named by its position, never its bytes.
TEST_F(OfficialBackendTest, ErrorsNeverCarryThePicturesBack) {
  auto backend = make_backend();
  // With 20000 bytes of padding the picture is 20043 bytes, or 26724 base64 characters. An error
  // that repeated it would be far beyond the 2000 characters allowed below.
  const std::string big = jpeg(64, 48, 20000);
  auto r = request(true);
  r.messages[0].files = std::vector<IpcFilePart>{{"image", "image/png", png(8, 8), std::nullopt}};
  r.messages[1].files = std::vector<IpcFilePart>{{"image", "image/jpeg", big, std::nullopt}};
  // The upstream answers 422 and repeats the request it was sent, pictures included.
  set_scenario({{"chat", {{"status", 422}, {"echo", true}}}});
  const auto reply = run_coro(backend->chat(r));
  ASSERT_FALSE(reply.ok());
  const auto streamed = drain(*backend, r);
  // Both roads are held to the same rules. The search for the first 64 characters of the picture
  // also catches data that lost its "base64" prefix.
  for (const std::string& error : {reply.error(), streamed}) {
    SCOPED_TRACE(error.substr(0, 300));
    EXPECT_NE(error.find(" 422 "), std::string::npos);
    EXPECT_NE(error.find("<image 1>"), std::string::npos);
    EXPECT_NE(error.find("<image 2>"), std::string::npos);
    EXPECT_EQ(error.find("base64"), std::string::npos);
    EXPECT_EQ(error.find(big.substr(0, 64)), std::string::npos);
    EXPECT_LT(error.size(), 2000u);
  }
}

TEST(OfficialUpstreamText, ErrorTextKeepsEverythingButPictureData) {
  // png(8, 8) is 33 bytes, so its 44 characters need no padding, and the 80 added ones leave a
  // valid base64 text of 124.
  const std::string first = png(8, 8) + std::string(80, 'A');
  const std::string second = jpeg(64, 48, 100);
  std::vector<IpcChatMessage> messages{{"user", "a", std::vector<IpcFilePart>{{"image", "image/png", first, std::nullopt}}},
                                       {"user", "b", std::vector<IpcFilePart>{{"image", "image/jpeg", second, std::nullopt}}}};
  // Pictures are recognised by their data, not by where they stand in the text, so the second is
  // <image 2> even when it appears alone, twice, or cut after 100 characters. A base64 image URL
  // that matches no attachment becomes <data URL>. Plain data URLs and long runs of letters that
  // belong to no picture stay as they are.
  const struct {
    std::string text;
    std::string expect;
  } cases[] = {
      {"bad {\"url\":\"data:image/png;base64," + first + "\"} end", "bad {\"url\":\"<image 1>\"} end"},
      {"input: " + second + ", again " + second, "input: <image 2>, again <image 2>"},
      {"cut: data:image/jpeg;BASE64," + second.substr(0, 100), "cut: <image 2>"},
      {"other: data:image/gif;base64,R0lGODlh", "other: <data URL>"},
      {"metadata: a, b; data:text/plain,hello", "metadata: a, b; data:text/plain,hello"},
      {"words " + std::string(100, 'Q') + " stay", "words " + std::string(100, 'Q') + " stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    EXPECT_EQ(without_picture_data(c.text, messages), c.expect);
  }
}

TEST_F(OfficialBackendTest, AnswersRead) {
  auto backend = make_backend();
  struct Case {
    const char* name;
    bool vision;
    int status;
    std::string body;
    std::string text_or_error;
    // Cases that expect an error leave both counts out, since no reply is there to compare them
    // with.
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
  };
  // A missing or unusable completion count is estimated from the text: eleven characters give 3,
  // two give 1, and an empty text still gives 1. A missing prompt count stays 0. Error bodies are
  // parsed and written again, so the spaces in the JSON disappear and a body that is not JSON
  // shows as {}. The vision road puts its label before the message.
  const Case cases[] = {
      {"content text and usage", false, 200,
       R"({"choices":[{"message":{"content":"hello"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})", "hello", 7,
       2},
      {"content parts joined", false, 200,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}}]})",
       "ab", 0, 1},
      {"completion count estimated", false, 200,
       R"({"choices":[{"message":{"content":"eleven char"}}],"usage":{"prompt_tokens":12}})", "eleven char", 12, 3},
      {"negative and fractional counts ignored", false, 200,
       R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", "", 0, 1},
      {"malformed answer is an empty reply", false, 200, "not json", "", 0, 1},
      {"error status with JSON", false, 500, R"({"error": {"message": "boom"}})",
       R"(ERR:official backend chat failed 500 Internal Server Error: {"error":{"message":"boom"}})"},
      {"error status without JSON", false, 500, "trace", "ERR:official backend chat failed 500 Internal Server Error: {}"},
      {"vision error status", true, 404, "{}",
       "ERR:mlx_vlm_runtime|official VLM backend chat failed 404 Not Found: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_scenario({{"chat", {{"status", c.status}, {"body", c.body}}}});
    auto reply = run_coro(backend->chat(request(c.vision)));
    if (!reply) {
      EXPECT_EQ("ERR:" + reply.error(), c.text_or_error);
      // A failed reply has no text or counts, so the checks below must not run for it.
      continue;
    }
    EXPECT_EQ(reply->text, c.text_or_error);
    EXPECT_EQ(reply->prompt_tokens, c.prompt);
    EXPECT_EQ(reply->completion_tokens, c.completion);
  }
}

// Builds one event line of a stream. The content may be a string or an array of parts, and the
// closing newline is what makes the line complete for the reader.
std::string data(const json& delta_content) {
  return "data: " + json({{"choices", json::array({{{"delta", {{"content", delta_content}}}}})}}).dump() + "\n";
}

TEST_F(OfficialBackendTest, StreamsRead) {
  auto backend = make_backend();
  // The vision road yields p1 and p2: the empty part is skipped, and the last one counts although
  // it has no "type".
  const auto parts = json::array({{{"type", "text"}, {"text", "p1"}}, {{"type", "text"}, {"text", ""}}, {{"text", "p2"}}});
  // The cut after nine characters leaves "data: {" and the start of the first key in one piece, so
  // the reader has to keep an unfinished line until the rest arrives.
  const auto split = data("joined");
  struct Case {
    const char* name;
    bool vision;
    std::vector<std::string> chunks;
    std::string expect;
  };
  // Reading stops at [DONE], so "b" after it is lost even when it came in the same piece. A body
  // that ends without [DONE] is a normal end and not an error. Its last line is dropped if no
  // newline closed it.
  const Case cases[] = {
      {"line split between reads", false, {split.substr(0, 9), split.substr(9), "data: [DONE]\n"}, "joined"},
      {"[DONE] ends the stream", false, {data("a") + "data: [DONE]\n" + data("b")}, "a"},
      {"other lines and bad payloads ignored", false,
       {": keep-alive\n", "event: x\n", "data: {not json\n", data("a"), "data: [DONE]\n"}, "a"},
      {"empty content yields nothing", false, {data(""), data("a"), "data: [DONE]\n"}, "a"},
      {"text server ignores content arrays", false, {data(parts), data("a"), "data: [DONE]\n"}, "a"},
      {"vision server yields each part", true, {data(parts), "data: [DONE]\n"}, "p1|p2"},
      {"end of body without [DONE]; a last line without newline dropped", false,
       {data("a"), data("b").substr(0, 20)}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_scenario({{"stream", {{"chunks", c.chunks}}}});
    EXPECT_EQ(drain(*backend, request(c.vision)), c.expect);
  }

  // Usage chunks go to the request's cell, the last one wins.
  set_scenario({{"stream",
                 {{"chunks",
                   {data("x"), R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})" "\n",
                    "data: [DONE]\n"}}}}});
  auto r = request();
  // drain gets a copy of the request, but the copy shares this cell, so the counts can be read
  // from r afterwards.
  r.stream_usage = std::make_shared<StreamUsageCell>();
  EXPECT_EQ(drain(*backend, r), "x");
  EXPECT_EQ(r.stream_usage->usage, std::make_pair(9u, 4u));

  // An error status and its body.
  set_scenario({{"chat", {{"status", 503}, {"body", "busy"}}}});
  // A stream error keeps the body as it came, here "busy", whereas the chat road shows a body that
  // is not JSON as {}.
  EXPECT_EQ(drain(*backend, request()), "ERR:official stream request failed 503 Service Unavailable: busy");
  EXPECT_EQ(drain(*backend, request(true)),
            "ERR:mlx_vlm_runtime|official VLM stream request failed 503 Service Unavailable: busy");
}

TEST_F(OfficialBackendTest, StartFailures) {
  // No model path: nothing is started and nothing sent.
  {
    auto backend = make_backend();
    auto r = request();
    r.model_path.reset();
    auto reply = run_coro(backend->chat(r));
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("model path"), std::string::npos);
    const auto streamed = drain(*backend, r);
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(streamed.rfind("ERR:official backend needs a model path", 0), 0u) << streamed;
    EXPECT_EQ(spawns_, 0);
  }
  // A server that exits while starting fails the start at once, with its stderr.
  {
    set_scenario({{"exit_at_start", "ModuleNotFoundError: No module named 'mlx_vlm'"}});
    auto backend = make_backend();
    auto text = run_coro(backend->chat(request()));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "mlx_lm.server exited during start-up: ModuleNotFoundError: No module named 'mlx_vlm'");
    // The vision road names a failed start with its own label, so a caller can tell a missing
    // package from a runtime error. The text road above gives the bare message.
    EXPECT_EQ(drain(*backend, request(true)),
              "ERR:missing_mlx_vlm|official VLM backend not ready: missing_mlx_vlm|mlx_vlm.server exited during "
              "start-up: ModuleNotFoundError: No module named 'mlx_vlm'");
    // The health check reports on the server and does not start one.
    EXPECT_FALSE(run_coro(backend->check_server_health(false)).ok());
  }
  // A port setting where another program listens: an error naming the port,
  // and that listener gets no request.
  {
    // Declared before the backend, so the port stays taken until the backend is gone.
    const ForeignListener other;
    const auto port = other.port();
    set_scenario(json::object());
    // The block above has already counted starts on this fixture, so the number is compared with
    // its value here and not with zero.
    const int before = spawns_;
    // The last field, true, marks the port as a setting. A set port that is taken is an error, and
    // the backend does not move to a free one.
    auto backend = make_backend(OfficialEndpoint{port, "", 0, true});
    auto reply = run_coro(backend->chat(request()));
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("port " + std::to_string(port)), std::string::npos) << reply.error();
    EXPECT_FALSE(other.contacted());
    // The launcher was not even asked for a command line, so the port is checked before a start.
    EXPECT_EQ(spawns_, before);
  }
}

// Without a port setting the child gets a free port from the system: a
// program listening on the endpoint's default port gets no request, and the
// start does not fail on it.
TEST_F(OfficialBackendTest, WithoutAPortSettingTheDefaultPortIsNeverAsked) {
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}});
  const ForeignListener other;
  // The same occupied port as in the setting case, but with the last field false it is just a
  // default and gives way to a free port.
  auto backend = make_backend(OfficialEndpoint{other.port(), "", 0, false});
  auto reply = run_coro(backend->chat(request()));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->text, "ok");
  EXPECT_EQ(spawns_, 1);
  const auto port = backend->server_port(false);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, other.port());
  EXPECT_FALSE(other.contacted());
}

TEST_F(OfficialBackendTest, ServersSharedRestartedAndStopped) {
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}});
  auto backend = make_backend();
  EXPECT_FALSE(run_coro(backend->check_server_health(false)).ok());  // nothing started yet

  // Two requests that find the server down share one start.
  auto both = run_coro([&]() -> asio::awaitable<int> {
    // The && operator runs both requests at once and waits for both. The second comes in while the
    // first is still starting the server, and must wait for that start rather than begin its own.
    auto [a, b] = co_await (backend->chat(request()) && backend->chat(request()));
    co_return static_cast<int>(a.ok()) + static_cast<int>(b.ok());
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(spawns_, 1);
  EXPECT_TRUE(run_coro(backend->check_server_health(false)).ok());

  // A child killed in the middle of a stream ends that stream with an error;
  // the next request starts a new one.
  set_scenario({{"stream", {{"chunks", {data("first")}}}}, {"stream_hang", true}});
  // Read before the kill, both to have a process to signal and to compare with the child that
  // replaces it.
  const auto first_pid = backend->server_pid(false);
  ASSERT_TRUE(first_pid);
  auto items = run_coro([&]() -> asio::awaitable<std::string> {
    auto stream = backend->chat_stream(request());
    auto one = co_await stream->next();
    ::kill(*first_pid, SIGKILL);
    auto two = co_await stream->next();
    co_return (one ? one->text : "") + "/" + (two && two->is_error ? "ERR:" + two->text : "no error");
  }());
  // The rest of the message depends on how the connection broke, so just its beginning is
  // compared.
  EXPECT_EQ(items.rfind("first/ERR:official stream read failed", 0), 0u) << items;
  set_scenario({{"chat", {{"status", 200}, {"body", R"({"choices":[{"message":{"content":"again"}}]})"}}}});
  auto again = run_coro(backend->chat(request()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->text, "again");
  // One start for the two shared requests and one after the kill.
  EXPECT_EQ(spawns_, 2);
  const auto second_pid = backend->server_pid(false);
  ASSERT_TRUE(second_pid);
  EXPECT_NE(*second_pid, *first_pid);

  // A reinstall of the Python environment stops the children first.
  stop_venv_children();
  // The whole process group has to be gone, so a helper process left behind by the server would
  // fail this too.
  EXPECT_TRUE(test::process_group_gone(*second_pid));
  EXPECT_FALSE(run_coro(backend->check_server_health(false)).ok());

  // Dropping the backend stops its children.
  ASSERT_TRUE(run_coro(backend->chat(request())).ok());
  // The request just before started a new server, so stopping the children for a reinstall does
  // not bar later starts.
  const auto third_pid = backend->server_pid(false);
  ASSERT_TRUE(third_pid);
  // Destroying the backend has to stop the child before the next line looks for its group.
  backend.reset();
  EXPECT_TRUE(test::process_group_gone(*third_pid));
}

// The parent process id from /proc/<pid>/stat (after the command's closing parenthesis).
pid_t parent_of(pid_t pid) {
  const std::string stat = test::proc_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name can itself contain spaces and parentheses, so the last ")" is the one that
  // ends it. After it come the state letter and the parent's id. If the text is empty, npos + 1
  // wraps to 0, nothing is parsed and the result is 0, which matches no parent.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The real vision server from the test interpreter, as the program starts it:
// our own child in its own process group, healthy once started, and a
// text-only model folder refused on both roads with the runtime error label.
TEST_F(OfficialBackendTest, RealVisionServerIsOurChildAndRefusesATextOnlyModel) {
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", test::test_python());
  // Has to follow the change of the variable, so that the backend starts its server with the test
  // interpreter.
  resolve_python_interpreter();
  // Built without a launcher, so the backend uses its own command line. The scripted upstream, the
  // scenario file and the start counter play no part here.
  auto backend = std::make_unique<OfficialMlxBackend>(any_port(), any_port());
  BackendChatRequest r;
  r.model_path = test::tiny_model_dir().string();
  r.max_tokens = 4;
  r.vision = true;
  // A 1×1 PNG.
  r.messages = {{"user", "what is this", std::vector<IpcFilePart>{{"image", "image/png",
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC",
      std::nullopt}}}};

  const auto reply = run_coro(backend->chat(r));
  ASSERT_FALSE(reply.ok());
  // Status 500 shows that the server was up and answered. A failed start would carry the
  // missing_mlx_vlm label instead.
  EXPECT_EQ(reply.error().rfind("mlx_vlm_runtime|official VLM backend chat failed 500 ", 0), 0u) << reply.error();
  const auto pid = backend->server_pid(true);
  ASSERT_TRUE(pid);
  EXPECT_EQ(parent_of(*pid), ::getpid());
  // A group id equal to the process id means that the child leads its own group, so the group can
  // be signalled without reaching the test program.
  EXPECT_EQ(::getpgid(*pid), *pid);
  // The refused model does not bring the server down: it is still healthy after the error.
  EXPECT_TRUE(run_coro(backend->check_server_health(true)).ok());
  EXPECT_FALSE(backend->server_pid(false));  // the text server was never needed

  const auto streamed = drain(*backend, r);
  EXPECT_EQ(streamed.rfind("ERR:mlx_vlm_runtime|official VLM stream request failed 500 ", 0), 0u) << streamed;
  EXPECT_EQ(backend->server_pid(true), pid);  // the same child served both

  backend.reset();
  // The pid was copied earlier, so the group can still be looked up after the backend is gone.
  EXPECT_TRUE(test::process_group_gone(*pid));
}

}  // namespace
}  // namespace norvix
