#include "stuncheck/vote.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "model/model.h"
#include "stuncheck/detect.h"
#include "stuncheck/stuncheck.h"

namespace kestrelix::stuncheck {
namespace {

DetectResult InconclusiveRecord(std::vector<std::string> errors) {
  DetectResult r;
  r.NATType = kInconclusive;
  r.Errors = std::move(errors);
  return r;
}

// What the collector keeps, in arrival order.
struct Collected {
  std::vector<DetectResult> validResults;
  std::vector<std::string> allErrors;
};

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

// One vote's collection, on its loop. Detections hold it until they end, so one that
// ends after the vote only finds it finished.
struct Collector {
  std::size_t n = 0;
  std::size_t collected = 0;
  bool finished = false;
  net::Registration bound_timer;  // holds the collector until the bound or the end
  Collected got;
  VoteDone done;

  void Take(base::Result<DetectResult> item) {
    if (finished) return;  // a late result: the vote has ended
    if (!item.err && item.value.NATType != kInconclusive) got.validResults.push_back(item.value);
    if (item.err) got.allErrors.push_back(item.value.Server + ": " + item.err.text());
    for (auto& e : item.value.Errors) got.allErrors.push_back(std::move(e));
    ++collected;
  }

  void Finish() {
    if (finished) return;
    finished = true;
    bound_timer.Reset();
    VoteDone call = std::move(done);
    if (got.validResults.empty()) {
      call({InconclusiveRecord(std::move(got.allErrors)),
            base::Error::New("inconclusive: no valid results")});
      return;
    }
    DetectResult out = std::move(got.validResults[Elect(got.validResults)]);
    out.Errors = std::move(got.allErrors);
    call({std::move(out), {}});
  }
};

}  // namespace

std::chrono::milliseconds DefaultBound(const std::vector<std::string>& servers,
                                       std::chrono::milliseconds wait) {
  using std::chrono::milliseconds;
  const milliseconds all = wait * static_cast<long>(servers.size()) + milliseconds(kVoteSlack);
  const bool named = std::any_of(servers.begin(), servers.end(),
                                 [](const std::string& s) { return !IsLiteralOrEmptyHost(s); });
  const milliseconds longest = (named ? wait : milliseconds(0)) +
                               wait * kLongestDetectionExchanges + milliseconds(kDetectionGrace);
  return std::min(all, longest);
}

void VoteOnLoop(const net::Runtime& rt, net::EventLoop& loop, std::vector<std::string> servers,
                std::string localIP, std::string ipVersion, Detector detect,
                std::chrono::milliseconds bound, VoteDone done) {
  if (servers.empty()) {
    done({InconclusiveRecord({"no servers available"}), base::Error::New("no servers available")});
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto c = std::make_shared<Collector>();
  c->n = servers.size();
  c->done = std::move(done);
  c->bound_timer = loop.Timer(deadline, [c] { c->Finish(); });
  // Slot waits end a little before the bound, so that a detection that never got a
  // descriptor is collected saying so.
  const LoopEnv env{&rt, &loop,
                    deadline - std::min<std::chrono::milliseconds>(kSlotWaitMargin, bound / 2)};
  // Every server at once: each detection runs until its first wait, then the next starts.
  for (const auto& server : servers) {
    // The callback holds the collector alone (small enough to need no allocation of its
    // own): there is one per server of every vote.
    net::Spawn<base::Result<DetectResult>>(detect(env, server, localIP, ipVersion),
                                           [c](base::Result<DetectResult> r) {
                                             c->Take(std::move(r));
                                             if (!c->finished && c->collected == c->n) c->Finish();
                                           });
  }
}

void DetectDefaultServersAsync(const net::Runtime& rt, std::string localIP, std::string ipVersion,
                               VoteDone done, std::string device) {
  net::EventLoop& loop = rt.NextLoop();
  loop.Post([&rt, &loop, localIP = std::move(localIP), ipVersion = std::move(ipVersion),
             done = std::move(done), device = std::move(device)]() mutable {
    auto servers = model::GetDefaultServers(ipVersion);
    const auto bound = DefaultBound(servers, rt.stun_wait);
    Detector detect = DetectOnLoop;
    if (!device.empty()) {
      // Every detection's associations leave through the link the vote reports on.
      detect = [device](LoopEnv env, std::string server, std::string local, std::string version) {
        env.device = device;
        return DetectOnLoop(std::move(env), std::move(server), std::move(local),
                            std::move(version));
      };
    }
    VoteOnLoop(rt, loop, std::move(servers), std::move(localIP), std::move(ipVersion),
               std::move(detect), bound, std::move(done));
  });
}

}  // namespace kestrelix::stuncheck
