// The certificate chain and private key of the remote HTTPS server, read from
// "fullchain.pem" and "privkey.pem": every certificate block of the chain file
// in order, and exactly one private-key block (PKCS#8, SEC1 or PKCS#1) of the
// key file, other blocks ignored. Plain functions; any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvix {

inline constexpr std::string_view kKeyFormatNotSupported = "private key format not supported";
inline constexpr std::string_view kKeyFormatInvalid = "unknown or invalid key format";

// The chain and the key as PEM texts ready for the TLS library.
struct TlsPemPair {
  std::string chain;
  std::string key;
};

// From the two texts: the key-block rules above (no key block or several:
// kKeyFormatNotSupported; a key block whose content is none of the three
// encodings: kKeyFormatInvalid); a chain without a certificate is refused.
Result<TlsPemPair, std::string> read_tls_pem_pair(std::string_view chain_text, std::string_view key_text);

// The same from the two files; a read failure is its system error text.
Result<TlsPemPair, std::string> load_tls_pem_files(const std::filesystem::path& chain_file,
                                                   const std::filesystem::path& key_file);

}  // namespace norvix
