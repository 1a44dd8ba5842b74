#include "stuncheck/vote.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
  const std::size_t n = servers.size();
  if (n == 0) {
    return {InconclusiveRecord({"no servers available"}), base::Error::New("no servers available")};
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto queue = std::make_shared<ResultQueue>();
  queue->running = n;
  for (const auto& server : servers) {
    auto started = StartDetachedTask([queue, detect, server, localIP, ipVersion] {
      auto got = detect(server, localIP, ipVersion);
      queue->Put({std::move(got.value), std::move(got.err)});
    });
    if (started) {
      DetectResult failed;
      failed.NATType = kInconclusive;
      failed.Server = server;
      queue->Put({std::move(failed), started});
    }
  }

  std::vector<DetectResult> validResults;
  std::vector<std::string> allErrors;
  std::size_t collected = 0;
  bool done = false;
  while (!done && collected < n) {
    resultWrapper item;
    if (std::chrono::steady_clock::now() >= deadline) break;  // the bound has fired
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      const bool ready = queue->cv.wait_until(
          lock, deadline, [&] { return !queue->items.empty() || queue->closed; });
      if (!ready) {
        done = true;
        continue;
      }
      if (queue->items.empty()) {
        done = true;  // closed and drained
        continue;
      }
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    if (!item.err && item.result.NATType != kInconclusive) validResults.push_back(item.result);
    if (item.err) allErrors.push_back(item.result.Server + ": " + item.err.text());
    for (auto& e : item.result.Errors) allErrors.push_back(std::move(e));
    ++collected;
  }

  if (validResults.empty()) {
    return {InconclusiveRecord(std::move(allErrors)),
            base::Error::New("inconclusive: no valid results")};
  }
  // Tally in arrival order; among types tied for the highest count the one that arrived
  // first wins.
  std::vector<std::pair<std::string, std::pair<int, std::size_t>>> tally;
  for (std::size_t i = 0; i < validResults.size(); ++i) {
    bool found = false;
    for (auto& t : tally) {
      if (t.first == validResults[i].NATType) {
        ++t.second.first;
        found = true;
        break;
      }
    }
    if (!found) tally.push_back({validResults[i].NATType, {1, i}});
  }
  int maxVotes = 0;
  std::size_t winner = 0;
  for (const auto& t : tally) {
    if (t.second.first > maxVotes) {
      maxVotes = t.second.first;
      winner = t.second.second;
    }
  }
  DetectResult out = std::move(validResults[winner]);
  out.Errors = std::move(allErrors);
  return {std::move(out), {}};
}

}  // namespace kestrelix::stuncheck
