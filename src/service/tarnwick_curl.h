// SPDX-License-Identifier: MIT
// libcurl, loaded when --agones asks for it and not before: of the relay's
// shared libraries, two thirds were libcurl's and its own dependencies,
// which every start (and so every restart's pause) paid for without the
// option. The few calls the Agones link makes, by pointer.
#pragma once

#include <curl/curl.h>

#include <string>

namespace korvid::tarnwick_service {

struct CurlCalls {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library's calls (loaded once, globally initialised), or nullptr with
// `why` when it cannot be loaded.
const CurlCalls* LoadCurl(std::string& why);

}  // namespace korvid::tarnwick_service
