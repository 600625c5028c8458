#pragma once
// libcurl, opened at its first use instead of linked: linked, it and the twenty libraries it
// brings were loaded and bound before `main` on every launch, a second one that only hands a
// link over included. Thread-safe; the library stays open for the life of the process.
#include "core/result.hpp"

#include <curl/curl.h>
#include <mutex>

namespace net {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Where the library comes from: the file opened by name, and the Debian package that ships it.
struct CurlSource {
  const char* soname;
  const char* package;
};
inline constexpr CurlSource kCurl{"libcurl.so.4", "libcurl4"};

// The library of `source`, opened and initialised at the first get(); the outcome is kept. When
// it cannot be, that is logged once, at error, with the package to install: a missing library
// would otherwise pass for a network that never answers.
class CurlLoader {
public:
  explicit CurlLoader(CurlSource source) : source_(source) {}
  // The error says why the library could not be had.
  core::Result<const CurlApi*> get();

private:
  const CurlSource source_;
  std::once_flag once_;
  core::Result<CurlApi> loaded_ = core::err("the HTTP library cannot be loaded");
};

// The process's one loader, of kCurl.
core::Result<const CurlApi*> curl_api();

// Opens the library `soname` and looks up every entry (no global initialisation, no caching).
core::Result<CurlApi> open_curl(const char* soname);

} // namespace net
