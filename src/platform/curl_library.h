// libcurl, loaded when the first transfer needs it instead of at every start.
//
// The program does not link libcurl: the loader would map its two dozen
// dependencies (TLS, Kerberos, LDAP, SSH, IDN, ...) on every start, also for
// commands that never open a connection. curl_library.cpp defines the
// functions of <curl/curl.h> the code calls, with libcurl's own signatures;
// the first call loads libcurl.so.4 (once, thread-safe) and each forwards to
// the real function. Callers include <curl/curl.h> as usual.
//
// When libcurl cannot be loaded, curl_global_init answers CURLE_FAILED_INIT,
// curl_easy_init and curl_slist_append answer nullptr, the other calls fail
// or do nothing, and the loader's text is logged once. Safe from any thread.
#pragma once

#include <string>

namespace norvix::platform {

// The error text for a curl_easy_init that answered nullptr: "HTTP client
// could not be created", followed by the loader's text when libcurl could
// not be loaded.
std::string curl_init_error_text();

}  // namespace norvix::platform
