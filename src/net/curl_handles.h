// Owners of libcurl handles and the process-wide libcurl set-up. Private to src/net: no
// other folder includes libcurl.
//
// Thread-safety: GlobalInit may be called from any thread, any number of times.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace kestrelix::net::curl {

// curl_global_init once per process, before the first handle is made.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace kestrelix::net::curl
