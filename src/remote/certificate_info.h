// The summary of the installed remote-access certificate ("fullchain.pem"):
// issuer and subject as text, the end of validity, whole days left and
// whether at least one whole day remains. The remote-access status shows it
// and the renewal trigger reads `days_remaining`.
//
// Plain functions over a file and a clock value; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvix {

struct RemoteCertificateInfo {
  std::string issuer;
  std::string subject;
  std::string not_after;
  std::int64_t days_remaining = 0;
  bool is_valid = false;
};

// {"issuer","subject","notAfter","daysRemaining","isValid"} in this order.
nlohmann::ordered_json to_json(const RemoteCertificateInfo& info);

// The summary of the first PEM certificate in `pem_text`, as of `now`. Absent
// when the text holds no readable certificate or `now` is before 1970.
std::optional<RemoteCertificateInfo> summarize_certificate(std::string_view pem_text,
                                                           std::chrono::system_clock::time_point now);

// The same for a file; absent when it cannot be read.
std::optional<RemoteCertificateInfo> read_remote_certificate_info(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace norvix
