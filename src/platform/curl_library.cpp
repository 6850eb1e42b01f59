#include "platform/curl_library.h"

// The definitions below are the functions themselves; curl.h's type-checking
// macros of the same names would stand in their way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "base/log.h"

namespace norvix::platform {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kTarget = "norvix::platform::curl";

// The functions forwarded, by their names without the curl_ prefix.
#define NORVIX_CURL_FUNCTIONS(X)                                                                      \
  X(global_init) X(global_cleanup) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo)        \
  X(easy_reset) X(easy_cleanup) X(easy_strerror) X(easy_escape) X(free) X(slist_append) X(slist_free_all)

// The real functions, all found or none.
struct CurlLibrary {
  std::string error;
#define NORVIX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  NORVIX_CURL_FUNCTIONS(NORVIX_CURL_MEMBER)
#undef NORVIX_CURL_MEMBER

  bool loaded() const { return error.empty(); }
};

template <typename Function>
void bind(void* handle, const char* name, Function& out, std::string& error) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  if (out == nullptr && error.empty()) error = std::string(kLibrary) + " has no " + name;
}

CurlLibrary load() {
  CurlLibrary lib;
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.error = why != nullptr ? why : std::string(kLibrary) + " cannot be loaded";
  } else {
#define NORVIX_CURL_BIND(name) bind(handle, "curl_" #name, lib.name, lib.error);
    NORVIX_CURL_FUNCTIONS(NORVIX_CURL_BIND)
#undef NORVIX_CURL_BIND
  }
  // The handle stays open for the life of the process, also after a missing
  // function: nothing is bound from it then.
  if (!lib.loaded()) log::error(kTarget, "libcurl could not be loaded", {{"error", lib.error}});
  return lib;
}

const CurlLibrary& library() {
  static const CurlLibrary lib = load();
  return lib;
}

}  // namespace

std::string curl_init_error_text() {
  const std::string& why = library().error;
  return why.empty() ? "HTTP client could not be created" : "HTTP client could not be created: " + why;
}

}  // namespace norvix::platform

using norvix::platform::library;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& lib = library();
  return lib.loaded() ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
  if (const auto& lib = library(); lib.loaded()) lib.global_cleanup();
}

CURL* curl_easy_init(void) {
  const auto& lib = library();
  return lib.loaded() ? lib.easy_init() : nullptr;
}

// libcurl reads the one argument by the option's type, which its number
// range encodes; it is read here the same way and passed on as that type.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& lib = library();
  if (!lib.loaded()) return CURLE_FAILED_INIT;
  using AnyFunction = void (*)();
  std::va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib.easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = lib.easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib.easy_setopt(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib.easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = lib.easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& lib = library();
  return lib.loaded() ? lib.easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer it takes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& lib = library();
  if (!lib.loaded()) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return lib.easy_getinfo(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  if (const auto& lib = library(); lib.loaded()) lib.easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto& lib = library(); lib.loaded()) lib.easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& lib = library();
  return lib.loaded() ? lib.easy_strerror(code) : lib.error.c_str();
}

char* curl_easy_escape(CURL* curl, const char* text, int length) {
  const auto& lib = library();
  return lib.loaded() ? lib.easy_escape(curl, text, length) : nullptr;
}

void curl_free(void* p) {
  if (const auto& lib = library(); lib.loaded()) lib.free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& lib = library();
  return lib.loaded() ? lib.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto& lib = library(); lib.loaded()) lib.slist_free_all(list);
}

}  // extern "C"
