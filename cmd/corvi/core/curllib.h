// libcurl, opened on the first request: the table of its functions the
// transport calls. Internal to the HTTP client; only core's .cpp files
// include it.
#pragma once

#include <curl/curl.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace corvi::core::detail {

// libcurl and the libraries it pulls in cost start-up time and memory to
// map; commands that never talk to a server should not pay for them, so the
// library is opened when the first request is sent. Its dependencies carry
// relocations a request never uses, so functions bind on first call.
struct curlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;

  void bind(base::symbolBinder& b) {
    b("curl_global_init", global_init);
    b("curl_easy_init", easy_init);
    b("curl_easy_setopt", easy_setopt);
    b("curl_easy_getinfo", easy_getinfo);
    b("curl_easy_reset", easy_reset);
    b("curl_easy_cleanup", easy_cleanup);
    b("curl_easy_strerror", easy_strerror);
    b("curl_slist_append", slist_append);
    b("curl_slist_free_all", slist_free_all);
    b("curl_multi_init", multi_init);
    b("curl_multi_cleanup", multi_cleanup);
    b("curl_multi_add_handle", multi_add_handle);
    b("curl_multi_remove_handle", multi_remove_handle);
    b("curl_multi_perform", multi_perform);
    b("curl_multi_poll", multi_poll);
    b("curl_multi_info_read", multi_info_read);
    b("curl_share_init", share_init);
    b("curl_share_setopt", share_setopt);
    b("curl_share_cleanup", share_cleanup);
  }
  void init() { global_init(CURL_GLOBAL_DEFAULT); }
};

// The opened library; every use comes after loadCurl() succeeded.
struct curlLibraryRef {
  const curlLibrary* operator->() const;
};
inline constexpr curlLibraryRef curlLib{};

// The error says why libcurl is unusable.
base::Error loadCurl();

}  // namespace corvi::core::detail
