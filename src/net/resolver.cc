#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"

namespace kestrelix::net {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = base::Result<std::vector<base::IP>>;

std::string LookupPrefix(std::string_view host) {
  return "lookup " + std::string(base::CutUTF8(host)) + ": ";
}

bool Fits(const base::IP& ip, Family f) {
  return f == Family::kAny || (f == Family::kV4) == ip.Is4();
}

Addresses SystemLookup(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::kV4 ? AF_INET : family == Family::kV6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return {{}, base::Error::New(LookupPrefix(host) + gai_strerror(rc))};
  std::vector<base::IP> out;
  // Bounded by kMaxAddressesPerName, whatever the nameserver sent.
  for (const addrinfo* a = list; a != nullptr && out.size() < kMaxAddressesPerName;
       a = a->ai_next) {
    const auto ip = base::FromSockaddr(a->ai_addr);
    if (!ip || !Fits(*ip, family)) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == *ip;
    if (!seen) out.push_back(*ip);
  }
  freeaddrinfo(list);
  if (out.empty()) {
    return {{}, base::Error::New(LookupPrefix(host) + "no suitable address found")};
  }
  return {std::move(out), {}};
}

}  // namespace

struct Resolver::State {
  struct Entry {
    std::string host;
    Family family = Family::kAny;
    bool done = false;
    Addresses result;
    // The first attempt's failure, while its one retry is in flight; a caller whose
    // deadline passes before the retry answers gets it rather than a bare time-out.
    bool retrying = false;
    base::Error firstFailure;
  };

  LookupFn lookup;
  int wantThreads = 0;

  std::mutex mu;
  std::condition_variable answered;  // an entry became done, or a context was cancelled
  std::condition_variable work;      // the queue has an entry, or stop
  int threads = 0;                   // pool threads started
  bool stop = false;
  // One entry per (family, name) looked up; bounded by the names the callers use.
  std::map<std::string, std::shared_ptr<Entry>> cache;
  std::deque<std::shared_ptr<Entry>> queue;

  // Worker loop; `self` keeps the state alive for as long as the thread runs.
  static void Work(std::shared_ptr<State> self) {
    std::unique_lock<std::mutex> lock(self->mu);
    for (;;) {
      self->work.wait(lock, [&] { return self->stop || !self->queue.empty(); });
      if (self->stop) return;
      const std::shared_ptr<Entry> e = self->queue.front();
      self->queue.pop_front();
      lock.unlock();
      Addresses r = self->lookup(e->host, e->family);
      lock.lock();
      if (r.err && !e->retrying) {
        // One lost answer must not fail the name for the whole run: one more attempt,
        // ahead of the names not yet started (callers still wait only to their deadlines).
        e->retrying = true;
        e->firstFailure = r.err;
        self->queue.push_front(e);
        continue;
      }
      e->result = std::move(r);
      e->done = true;
      self->answered.notify_all();
    }
  }

  // Starts pool threads up to wantThreads; false when none runs. Called with `mu` held.
  bool EnsureThreads(const std::shared_ptr<State>& self) {
    while (threads < wantThreads) {
      try {
        std::thread(&State::Work, self).detach();
      } catch (const std::system_error&) {
        break;  // the host's thread limit: run with the threads there are
      }
      ++threads;
    }
    return threads > 0;
  }
};

Resolver::Resolver(LookupFn lookup, int threads) : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->wantThreads = threads;
}

Resolver::~Resolver() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stop = true;
  state_->work.notify_all();
}

Addresses Resolver::Resolve(std::string_view host, Family family, Clock::time_point deadline,
                            const base::ContextPtr& ctx) {
  if (const auto ip = base::IP::Parse(host)) {
    if (!Fits(*ip, family)) {
      return {{}, base::Error::New(LookupPrefix(host) + "no suitable address found")};
    }
    return {{*ip}, {}};
  }
  if (ctx) {
    if (auto err = ctx->Err()) return {{}, err};
    if (ctx->Deadline() < deadline) deadline = ctx->Deadline();
  }
  std::string key(1, static_cast<char>('0' + static_cast<int>(family)));
  key += base::ToLowerASCII(host);

  State& s = *state_;
  std::uint64_t cancelId = 0;
  if (ctx) {
    // The callback may run after RemoveOnCancel below; it holds the state it touches.
    cancelId = ctx->OnCancel([st = state_] {
      std::lock_guard<std::mutex> lock(st->mu);
      st->answered.notify_all();
    });
  }
  Addresses out;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    std::shared_ptr<State::Entry>& slot = s.cache[key];
    if (!slot) {
      if (!s.EnsureThreads(state_)) {
        s.cache.erase(key);  // not an outcome: the next call tries again
        lock.unlock();
        if (ctx) ctx->RemoveOnCancel(cancelId);
        return {{}, base::Error::New(LookupPrefix(host) + "no resolver thread could start")};
      }
      slot = std::make_shared<State::Entry>();
      slot->host = std::string(host);
      slot->family = family;
      s.queue.push_back(slot);
      s.work.notify_one();
    }
    const std::shared_ptr<State::Entry> e = slot;
    s.answered.wait_until(lock, deadline, [&] { return e->done || (ctx && ctx->Done()); });
    if (e->done) {
      out = e->result;
    } else if (ctx && ctx->Err()) {
      out.err = ctx->Err();
    } else if (e->retrying) {
      out.err = e->firstFailure;
    } else {
      out.err = base::Error::New(LookupPrefix(host) + "timed out");
    }
  }
  if (ctx) ctx->RemoveOnCancel(cancelId);
  return out;
}

Resolver& ProcessResolver() {
  // Never destroyed: pool threads may still sit in getaddrinfo when the process ends.
  static Resolver* const run = new Resolver(&SystemLookup, kResolverThreads);
  return *run;
}

Addresses Resolve(std::string_view host, Family family, Clock::time_point deadline,
                  const base::ContextPtr& ctx) {
  return ProcessResolver().Resolve(host, family, deadline, ctx);
}

}  // namespace kestrelix::net
