/*
 * Turns a library name into a table of function pointers and keeps one such table for the process.
 * open_curl returns either a full table or an error with the library closed again. CurlLoader::get
 * runs it once, follows it with libcurl's global initialisation, and hands out a pointer into its
 * own stored result; curl_api does this for the one shared loader.
 */
#include "net/curl_api.hpp"

#include "core/log.hpp"
#include "core/shared_library.hpp"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace net {
core::Result<CurlApi> open_curl(const char* soname) {
  // RTLD_NOW binds the library's functions here, so one that cannot be resolved fails this call
  // and not a later request.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return core::err(std::string("the HTTP library cannot be loaded: ") + (why ? why : soname));
  }
  CurlApi api{};
  // The chain stops at the first name not found, so a partly filled table is never returned.
  const bool found = core::find_entry(library, "curl_global_init", api.global_init) &&
                     core::find_entry(library, "curl_easy_init", api.easy_init) &&
                     core::find_entry(library, "curl_easy_cleanup", api.easy_cleanup) &&
                     core::find_entry(library, "curl_easy_setopt", api.easy_setopt) &&
                     core::find_entry(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     core::find_entry(library, "curl_easy_perform", api.easy_perform) &&
                     core::find_entry(library, "curl_easy_strerror", api.easy_strerror) &&
                     core::find_entry(library, "curl_free", api.free) &&
                     core::find_entry(library, "curl_slist_append", api.slist_append) &&
                     core::find_entry(library, "curl_slist_free_all", api.slist_free_all) &&
                     core::find_entry(library, "curl_url", api.url) &&
                     core::find_entry(library, "curl_url_cleanup", api.url_cleanup) &&
                     core::find_entry(library, "curl_url_get", api.url_get) &&
                     core::find_entry(library, "curl_url_set", api.url_set);
  if (!found) {
    dlclose(library);
    return core::err(std::string("the HTTP library cannot be loaded: ") + soname +
                     " lacks an entry this program uses");
  }
  return api;
}

core::Result<const CurlApi*> CurlLoader::get() {
  std::call_once(once_, [this] {
    loaded_ = open_curl(source_.soname);
    // This has to precede the first easy handle, and call_once keeps two threads from running it
    // together.
    if (loaded_.ok() && loaded_.value().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      loaded_ = core::err("the HTTP library cannot be initialised");
    if (!loaded_.ok())
      ORU_ERROR("Orupa::net",
                "{}; {} comes with the package {}, and without it the program stays offline",
                loaded_.error(), source_.soname, source_.package);
  });
  // loaded_ no longer changes after call_once, so it is read without a lock; later calls get the
  // same failure, with no second attempt.
  if (!loaded_.ok()) return core::err(loaded_.error());
  return &loaded_.value();
}

core::Result<const CurlApi*> curl_api() {
  static CurlLoader loader(kCurl);
  return loader.get();
}

} // namespace net
