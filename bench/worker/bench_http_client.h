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
};

// POSTs `body` to `url` (loopback only; no proxy).
ChatCall post_chat(const std::string& url, const std::string& body, bool stream);

}  // namespace norvix::bench
