#pragma once
// libcurl, opened at its first use instead of linked: linked, it and the twenty libraries it
// brings were loaded and bound before `main` on every launch, a second one that only hands a
// link over included. Thread-safe; the library stays open for the life of the process.
#include "core/result.hpp"

#include <curl/curl.h>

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

// The library, opened and initialised once; the error says why it could not be.
core::Result<const CurlApi*> curl_api();

// Opens the library `soname` and looks up every entry (no global initialisation, no caching).
core::Result<CurlApi> open_curl(const char* soname);

} // namespace net
