// SPDX-License-Identifier: MIT
#include "tarnwick_curl.h"

#include <dlfcn.h>

#include <mutex>

namespace korvid::tarnwick_service {

// Opens libcurl at run time and fills one table of function pointers that later callers share. The
// first call does the work, and the outcome, good or bad, is kept for the life of the process, so
// a failed load is not tried again. Callers go through the returned table and must check for
// nullptr first.
const CurlCalls* LoadCurl(std::string& why) {
  static std::once_flag once;
  static CurlCalls calls{};
  static bool loaded = false;
  static std::string error;
  std::call_once(once, [] {
    // The SONAME Debian's libcurl4 and libcurl3-gnutls-less builds ship.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      error = std::string("cannot load libcurl (libcurl4), which --agones needs: ") +
              (e != nullptr ? e : "not found");
      return;
    }
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      void* p = ::dlsym(lib, name);
      if (p == nullptr) all = false;
      // decltype(fn) is a reference to the pointer field, so the reference is stripped to get the
      // type to cast to.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    get(calls.global_init, "curl_global_init");
    get(calls.easy_init, "curl_easy_init");
    get(calls.easy_cleanup, "curl_easy_cleanup");
    get(calls.easy_reset, "curl_easy_reset");
    get(calls.easy_setopt, "curl_easy_setopt");
    get(calls.easy_perform, "curl_easy_perform");
    get(calls.easy_getinfo, "curl_easy_getinfo");
    get(calls.easy_strerror, "curl_easy_strerror");
    get(calls.slist_append, "curl_slist_append");
    get(calls.slist_free_all, "curl_slist_free_all");
    if (!all) {
      error = "libcurl.so.4 lacks a call --agones needs";
      return;
    }
    if (calls.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error = "libcurl did not start";
      return;
    }
    loaded = true;
  });
  if (!loaded) why = error;
  return loaded ? &calls : nullptr;
}

}  // namespace korvid::tarnwick_service
