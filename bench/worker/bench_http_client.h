// A small libcurl client for the HTTP benchmarks: one chat request, timed,
// streamed or not (min/median/max of ratios: ../spread.h).
#pragma once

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

}  // namespace norvix::bench
