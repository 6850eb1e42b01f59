/*
 * Turns the texts of a chain file and a key file into a pair of PEM texts that hold only the
 * blocks the server needs. Each text is split into named DER blocks, the wanted ones are picked by
 * name, and these are encoded again, which leaves behind comments, headers and unrelated blocks.
 * The key is also test-parsed according to its block name before it is accepted. Errors are plain
 * texts, and the first one ends the work.
 */
#include "remote/tls_files.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/small_file.h"

namespace norvix {
namespace {

// One decoded block: the label of its BEGIN line and the binary body.
struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block of `text` in order; unreadable text between blocks ends the scan.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text also fails here, so leaving the loop is the normal way out, and the
    // blocks read so far are kept. On success OpenSSL has allocated all three buffers, which the
    // loop frees after copying.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

std::string to_pem(const std::string& name, const std::string& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* out = nullptr;
  // `out` points into memory the BIO owns, so the text is copied before the BIO is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<std::size_t>(n));
}

// The key block kinds the server accepts, and whether a DER body is one.
struct KeyKind {
  std::string_view pem_name;
  bool (*parses)(const std::string& der);
};

bool parses_pkcs8(const std::string& der) {
  // The d2i functions advance the pointer they are given, hence a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return false;
  PKCS8_PRIV_KEY_INFO_free(info);
  return true;
}

bool parses_typed(int type, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

constexpr KeyKind kKeyKinds[] = {
    {"PRIVATE KEY", &parses_pkcs8},
    {"EC PRIVATE KEY", [](const std::string& der) { return parses_typed(EVP_PKEY_EC, der); }},
    {"RSA PRIVATE KEY", [](const std::string& der) { return parses_typed(EVP_PKEY_RSA, der); }},
};

// The result points into the static table and stays valid. The match is exact: "ENCRYPTED PRIVATE
// KEY" gives null and is passed over like any unrelated block.
const KeyKind* key_kind(const std::string& name) {
  for (const auto& kind : kKeyKinds) {
    if (kind.pem_name == name) return &kind;
  }
  return nullptr;
}

// Far above any certificate chain or private key.
constexpr std::size_t kMaxPemFileBytes = 1u << 20;

Result<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::read_small_file(path, kMaxPemFileBytes);
  if (!text) return Err{path.filename().string() + ": " + text.error().message};
  return std::move(text).value();
}

}  // namespace

Result<TlsPemPair, std::string> read_tls_pem_pair(std::string_view chain_text, std::string_view key_text) {
  TlsPemPair pair;
  for (const auto& block : pem_blocks(chain_text)) {
    if (block.name == "CERTIFICATE") pair.chain += to_pem(block.name, block.der);
  }
  if (pair.chain.empty()) return Err{std::string("no certificate in the chain file")};
  const PemBlock* found = nullptr;
  const KeyKind* kind = nullptr;
  // Kept in a named variable because `found` points into it after the loop.
  const auto key_blocks = pem_blocks(key_text);
  for (const auto& block : key_blocks) {
    const KeyKind* k = key_kind(block.name);
    if (k == nullptr) continue;
    // A second key is refused rather than one being chosen, even if both are the same. A file with
    // "EC PARAMETERS" followed by "EC PRIVATE KEY" passes, since the first is no key kind.
    if (found != nullptr) return Err{std::string(kKeyFormatNotSupported)};
    found = &block;
    kind = k;
  }
  if (found == nullptr) return Err{std::string(kKeyFormatNotSupported)};
  // Parsed only once the count is settled, so two malformed keys are reported as not supported,
  // not as invalid.
  if (!kind->parses(found->der)) return Err{std::string(kKeyFormatInvalid)};
  pair.key = to_pem(found->name, found->der);
  return pair;
}

Result<TlsPemPair, std::string> load_tls_pem_files(const std::filesystem::path& chain_file,
                                                   const std::filesystem::path& key_file) {
  // The chain is read first, so when both files are missing the error names the chain file.
  auto chain = read_text(chain_file);
  if (!chain) return Err{chain.error()};
  auto key = read_text(key_file);
  if (!key) return Err{key.error()};
  return read_tls_pem_pair(*chain, *key);
}

}  // namespace norvix
