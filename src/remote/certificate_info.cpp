#include "remote/certificate_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/utf8.h"
#include "platform/small_file.h"

namespace norvix {
namespace {

// A certificate chain is a few KiB; a larger file is not ours.
constexpr std::size_t kMaxChainFileBytes = 1u << 20;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr const char* kBadName = "<X509Error: Invalid X.509 name>";
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// One attribute as "SN=value"; nullopt when its value is no readable text.
std::optional<std::string> attribute_text(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
  std::string key;
  if (const int nid = OBJ_obj2nid(object); nid != NID_undef) {
    key = OBJ_nid2sn(nid);
  } else {
    std::array<char, 128> oid{};
    if (OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), object, 1) <= 0) return std::nullopt;
    key = oid.data();
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  if (!is_valid_utf8(value)) return std::nullopt;
  return key + "=" + value;
}

// Relative names in certificate order joined with ", ", the attributes of
// one relative name with " + ".
std::string name_text(const X509_NAME* name) {
  std::string out;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    auto attribute = attribute_text(entry);
    if (!attribute) return kBadName;
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == last_set ? " + " : ", ";
    last_set = set;
    out += *attribute;
  }
  return out;
}

// "Mar  5 09:03:07 2026 +00:00".
std::optional<std::string> time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1 || tm.tm_mon < 0 || tm.tm_mon > 11) return std::nullopt;
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%s %2d %02d:%02d:%02d %d +00:00", kMonths[static_cast<std::size_t>(tm.tm_mon)],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return std::string(buf.data());
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

nlohmann::ordered_json to_json(const RemoteCertificateInfo& info) {
  nlohmann::ordered_json j;
  j["issuer"] = info.issuer;
  j["subject"] = info.subject;
  j["notAfter"] = info.not_after;
  j["daysRemaining"] = info.days_remaining;
  j["isValid"] = info.is_valid;
  return j;
}

std::optional<RemoteCertificateInfo> summarize_certificate(std::string_view pem_text,
                                                           std::chrono::system_clock::time_point now) {
  const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now_secs < 0) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  if (bio == nullptr) return std::nullopt;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) return std::nullopt;
  const ASN1_TIME* end = X509_get0_notAfter(cert.get());
  auto end_text = time_text(end);
  auto end_secs = unix_seconds(end);
  if (!end_text || !end_secs) return std::nullopt;
  const std::int64_t left = *end_secs - now_secs;
  RemoteCertificateInfo info;
  info.issuer = name_text(X509_get_issuer_name(cert.get()));
  info.subject = name_text(X509_get_subject_name(cert.get()));
  info.not_after = std::move(*end_text);
  info.days_remaining = left / kSecondsPerDay;  // truncated toward zero
  info.is_valid = left >= kSecondsPerDay;
  return info;
}

std::optional<RemoteCertificateInfo> read_remote_certificate_info(const std::filesystem::path& path,
                                                                  std::chrono::system_clock::time_point now) {
  const auto text = platform::read_small_file_or_none(path, kMaxChainFileBytes);
  if (!text) return std::nullopt;
  return summarize_certificate(*text, now);
}

}  // namespace norvix
