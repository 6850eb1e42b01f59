// A small libcurl client for the HTTP benchmarks: one chat request, timed,
// streamed or not (min/median/max of ratios: ../spread.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../spread.h"

namespace norvix::bench {

struct ChatCall {
  long status = 0;
  std::string body;                 // the whole body (a streamed one included)
  std::vector<double> piece_times;  // streamed: seconds from the start to each content piece
  double seconds = 0;               // the whole request
  int connect_retries = 0;          // connections not accepted within the connect timeout, tried again
};

// POSTs `body` to `url` (loopback only; no proxy). A connection the server
// has not accepted within 100 ms is given up and tried again on a new one
// (the time counts in `seconds`).
ChatCall post_chat(const std::string& url, const std::string& body, bool stream);

// One client that keeps its connection, as SDK clients do: open() connects
// (before a benchmark's clock starts), and every post() reuses the connection
// while the server keeps it alive. A server that closes it after an answer
// (HTTP/1.0, as mlx_lm.server answers) makes the next post() connect again,
// within its time; such connections are counted in `reconnects`.
class KeptClient {
 public:
  explicit KeptClient(const std::string& url);
  ~KeptClient();
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;
  // Connects to the url's host and port; exits the process when it cannot.
  void open();
  // A streamed reply is read whole (`piece_times` stays empty).
  ChatCall post(const std::string& body);
  int reconnects = 0;
  struct Handle;  // the socket and what was read past the last reply

 private:
  std::unique_ptr<Handle> h_;
};

}  // namespace norvix::bench
