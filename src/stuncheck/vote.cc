#include "stuncheck/vote.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "model/model.h"
#include "stuncheck/detect.h"
#include "stuncheck/task.h"

namespace kestrelix::stuncheck {
namespace {

struct resultWrapper {
  DetectResult result;
  base::Error err;
};

// The result queue with room for every item and the count of running tasks; the last
// task to finish closes it. Shared by the collector and the tasks, which may outlive
// the collector.
struct ResultQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<resultWrapper> items;
  std::size_t running = 0;
  bool closed = false;

  void Put(resultWrapper item) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(std::move(item));
    if (--running == 0) closed = true;
    cv.notify_one();
  }
};

DetectResult InconclusiveRecord(std::vector<std::string> errors) {
  DetectResult r;
  r.NATType = kInconclusive;
  r.Errors = std::move(errors);
  return r;
}

// The servers not yet taken by a task, shared by the tasks of one vote. Once the vote's
// bound has fired nothing more is handed out: a detection nobody collects would only hold
// a thread (and, on a capped host, the thread the next vote needs).
struct ServerList {
  std::mutex mu;
  std::vector<std::string> servers;
  std::size_t next = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  std::optional<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    if (next == servers.size() || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    return servers[next++];
  }
};

// Starts one detection task per server, all at once; each server's detection puts exactly
// one item on `queue`. Where the host caps tasks (a pids cgroup, RLIMIT_NPROC) and a thread
// does not start, the tasks that did start take the remaining servers one after another
// (the vote's bound still ends the vote; late items are ignored). Only when not one task
// starts does every server get an item at once, with the thread-creation error.
void StartDetections(const std::vector<std::string>& servers, const std::string& localIP,
                     const std::string& ipVersion, const Detector& detect,
                     const std::shared_ptr<ResultQueue>& queue,
                     std::chrono::steady_clock::time_point deadline) {
  queue->running = servers.size();
  auto list = std::make_shared<ServerList>();
  list->servers = servers;
  list->deadline = deadline;
  std::size_t started = 0;
  base::Error refused;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    refused = StartDetachedTask([queue, list, detect, localIP, ipVersion] {
      // Bounded by the server count: each pass takes one server off the list.
      while (auto server = list->Take()) {
        auto got = detect(*server, localIP, ipVersion);
        queue->Put({std::move(got.value), std::move(got.err)});
      }
    });
    if (refused) break;
    ++started;
  }
  if (started > 0) return;
  while (auto server = list->Take()) {
    DetectResult failed;
    failed.NATType = kInconclusive;
    failed.Server = *server;
    queue->Put({std::move(failed), refused});
  }
}

// The next item, or nullopt once the queue is closed and drained or `deadline` passed.
std::optional<resultWrapper> NextItem(ResultQueue& queue,
                                      std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;  // the bound fired
  std::unique_lock<std::mutex> lock(queue.mu);
  const bool ready =
      queue.cv.wait_until(lock, deadline, [&] { return !queue.items.empty() || queue.closed; });
  if (!ready || queue.items.empty()) return std::nullopt;
  resultWrapper item = std::move(queue.items.front());
  queue.items.pop_front();
  return item;
}

// What the collector keeps, in arrival order.
struct Collected {
  std::vector<DetectResult> validResults;
  std::vector<std::string> allErrors;
};

// Takes at most `n` items (one per server), until the queue closes or `deadline`.
Collected Collect(ResultQueue& queue, std::size_t n,
                  std::chrono::steady_clock::time_point deadline) {
  Collected out;
  for (std::size_t collected = 0; collected < n; ++collected) {
    auto item = NextItem(queue, deadline);
    if (!item) break;
    if (!item->err && item->result.NATType != kInconclusive) {
      out.validResults.push_back(item->result);
    }
    if (item->err) out.allErrors.push_back(item->result.Server + ": " + item->err.text());
    for (auto& e : item->result.Errors) out.allErrors.push_back(std::move(e));
  }
  return out;
}

// One NAT type's count in the tally, and where its first record stands.
struct TypeTally {
  std::string natType;
  int votes = 0;
  std::size_t firstRecord = 0;  // index into the valid results
};

// The index of the winning type's first record; `validResults` is not empty. Types are
// tallied in arrival order, and among types tied for the highest count the one that
// arrived first wins.
std::size_t Elect(const std::vector<DetectResult>& validResults) {
  std::vector<TypeTally> tally;  // bounded by the server count
  for (std::size_t i = 0; i < validResults.size(); ++i) {
    auto it = std::find_if(tally.begin(), tally.end(), [&](const TypeTally& t) {
      return t.natType == validResults[i].NATType;
    });
    if (it == tally.end()) {
      tally.push_back({validResults[i].NATType, 1, i});
    } else {
      ++it->votes;
    }
  }
  int maxVotes = 0;
  std::size_t winner = 0;
  for (const auto& t : tally) {
    if (t.votes > maxVotes) {
      maxVotes = t.votes;
      winner = t.firstRecord;
    }
  }
  return winner;
}

}  // namespace

base::Result<DetectResult> DetectDefaultServersWithLocal(const std::string& localIP,
                                                         const std::string& ipVersion) {
  const auto servers = model::GetDefaultServers(ipVersion);
  const auto bound = model::StunWait() * static_cast<long>(servers.size()) +
                     std::chrono::duration_cast<std::chrono::milliseconds>(kVoteSlack);
  return Vote(servers, localIP, ipVersion, DetectWithLocal, bound);
}

base::Result<DetectResult> Vote(const std::vector<std::string>& servers, const std::string& localIP,
                                const std::string& ipVersion, const Detector& detect,
                                std::chrono::milliseconds bound) {
  if (servers.empty()) {
    return {InconclusiveRecord({"no servers available"}), base::Error::New("no servers available")};
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto queue = std::make_shared<ResultQueue>();
  StartDetections(servers, localIP, ipVersion, detect, queue, deadline);
  Collected got = Collect(*queue, servers.size(), deadline);
  if (got.validResults.empty()) {
    return {InconclusiveRecord(std::move(got.allErrors)),
            base::Error::New("inconclusive: no valid results")};
  }
  DetectResult out = std::move(got.validResults[Elect(got.validResults)]);
  out.Errors = std::move(got.allErrors);
  return {std::move(out), {}};
}

}  // namespace kestrelix::stuncheck
