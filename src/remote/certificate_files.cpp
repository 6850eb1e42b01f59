#include "remote/certificate_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>

#include "platform/replace_file.h"
#include "remote/acme_account.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The number of PEM blocks whose label ends in "PRIVATE KEY".
int private_key_blocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  int count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t end = pem.find("-----", at + kBegin.size());
    if (end == std::string_view::npos) break;
    if (pem.substr(at + kBegin.size(), end - at - kBegin.size()).ends_with("PRIVATE KEY")) ++count;
  }
  return count;
}

}  // namespace

fs::path remote_ssl_dir(const fs::path& data_dir) { return data_dir / "remote_ssl"; }

TlsFilePaths remote_tls_file_paths(const fs::path& data_dir) {
  return {remote_ssl_dir(data_dir) / "fullchain.pem", remote_ssl_dir(data_dir) / "privkey.pem"};
}

Status<std::string> check_certificate_pair(std::string_view chain_pem, std::string_view key_pem,
                                           std::optional<std::string_view> domain) {
  const int keys = private_key_blocks(key_pem);
  if (keys != 1) return Err("the key file holds " + std::to_string(keys) + " private keys, not one");
  auto key_bio = memory_bio(key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Err(std::string("the key file holds no readable private key"));
  auto chain_bio = memory_bio(chain_pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Err(std::string("the chain holds no readable certificate"));
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) != 1) {
    return Err(std::string("the chain's first certificate does not hold the private key"));
  }
  if (domain && X509_check_host(leaf.get(), domain->data(), domain->size(), 0, nullptr) != 1) {
    return Err("the chain's first certificate does not name " + std::string(*domain));
  }
  return {};
}

Status<std::string> install_certificate_pair(const fs::path& data_dir, std::string_view chain_pem,
                                             std::string_view key_pem, std::string_view domain) {
  if (auto checked = check_certificate_pair(chain_pem, key_pem, domain); !checked) return checked;
  const TlsFilePaths paths = remote_tls_file_paths(data_dir);
  std::error_code ec;
  fs::create_directories(paths.fullchain.parent_path(), ec);
  if (ec) return Err(paths.fullchain.parent_path().string() + ": " + ec.message());
  auto key_file = platform::prepare_file(paths.privkey, key_pem, 0600);
  if (!key_file) return Err(key_file.error());
  auto chain_file = platform::prepare_file(paths.fullchain, chain_pem, 0600);
  if (!chain_file) return Err(chain_file.error());
  // A hard link keeps the old key, so a failed second rename can put it back.
  // It is named like the key's temporary files, so a kill before it is
  // removed leaves nothing the next install does not clear.
  fs::path old_key = paths.privkey;
  old_key += std::string(platform::kTempInfix) + std::to_string(::getpid()) + "-" +
             std::to_string(std::random_device{}());
  const bool kept_old = ::link(paths.privkey.c_str(), old_key.c_str()) == 0;
  auto placed = key_file->commit();
  if (placed) {
    placed = chain_file->commit();
    if (!placed) {
      if (kept_old) {
        ::rename(old_key.c_str(), paths.privkey.c_str());
      } else {
        ::unlink(paths.privkey.c_str());
      }
    }
  }
  if (kept_old) ::unlink(old_key.c_str());
  return placed;
}

}  // namespace norvix
