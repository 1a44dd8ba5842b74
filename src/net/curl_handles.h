// Owners of libcurl handles and the process-wide libcurl set-up. Private to src/net: no
// other folder includes libcurl.
//
// Thread-safety: GlobalInit may be called from any thread, any number of times; an
// SslSessionShare may be used by easy handles on any number of threads at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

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

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// A share handle that holds TLS sessions and nothing else (CURL_LOCK_DATA_SSL_SESSION):
// connections and name lookups stay with each transfer, so a transfer never rides on a
// connection another one opened from another address or device, and libcurl never
// resolves a name. libcurl takes the lock of a data kind around each use of it, from
// whichever thread runs the transfer; every kind has a mutex of its own.
//
// Every easy handle given the share must be cleaned up before the share is (libcurl
// refuses to free a share still in use); holders keep it alive with a shared_ptr.
class SslSessionShare {
 public:
  SslSessionShare() {
    GlobalInit();
    SharePtr share(curl_share_init());
    if (!share) return;
    const bool ok =
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Lock) == CURLSHE_OK &&
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Unlock) == CURLSHE_OK &&
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (ok) share_ = std::move(share);
  }
  SslSessionShare(const SslSessionShare&) = delete;
  SslSessionShare& operator=(const SslSessionShare&) = delete;

  // Null when libcurl could not make the share (out of memory): transfers go without.
  CURLSH* get() const { return share_.get(); }

 private:
  static std::mutex* MutexOf(curl_lock_data data, void* self) {
    auto* s = static_cast<SslSessionShare*>(self);
    const auto i = static_cast<std::size_t>(data);
    return i < s->locks_.size() ? &s->locks_[i] : nullptr;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    if (std::mutex* m = MutexOf(data, self)) m->lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    if (std::mutex* m = MutexOf(data, self)) m->unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // declared first: outlive share_
  SharePtr share_;
};

}  // namespace kestrelix::net::curl
