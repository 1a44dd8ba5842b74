#include "stuncheck/vote.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "model/model.h"
#include "stuncheck/detect.h"
#include "stuncheck/stuncheck.h"

namespace kestrelix::stuncheck {
namespace {

DetectResult InconclusiveRecord(std::vector<std::string> errors, std::int64_t servers) {
  DetectResult r;
  r.NATType = kInconclusive;
  r.Errors = std::move(errors);
  r.Vote.servers = servers;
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
  int rfc5780 = 0;              // votes from the RFC 5780 tests
  std::size_t firstRecord = 0;  // index into the valid results
};

// The verdict a record stands for. CheckType names an untranslated path with open
// filtering "Full Cone" as it names a translated one, but the document reports the first
// as OpenInternet: the two are different answers and are tallied apart, so that the
// agreeing count never includes records that report another type.
std::string_view VerdictOf(const DetectResult& r) {
  if (r.NATType == kFullCone && r.MappingBehavior == kNoNAT) return "OpenInternet";
  return r.NATType;
}

}  // namespace

Election Elect(const std::vector<DetectResult>& validResults) {
  std::vector<TypeTally> tally;  // bounded by the server count; in order of first arrival
  for (std::size_t i = 0; i < validResults.size(); ++i) {
    const DetectResult& r = validResults[i];
    const std::string_view verdict = VerdictOf(r);
    auto it = std::find_if(tally.begin(), tally.end(),
                           [&](const TypeTally& t) { return t.natType == verdict; });
    if (it == tally.end()) it = tally.insert(tally.end(), {std::string(verdict), 0, 0, i});
    ++it->votes;
    if (r.RFCMethod == kRFC5780) ++it->rfc5780;
  }
  // The most votes; among types tied for them, one that an RFC 5780 result backs (the
  // fallbacks call every translated path Symmetric and every open one OpenInternet, and
  // arrive seconds earlier), then the one that arrived first.
  const TypeTally* best = nullptr;
  for (const auto& t : tally) {
    if (best == nullptr || t.votes > best->votes ||
        (t.votes == best->votes && t.rfc5780 > 0 && best->rfc5780 == 0)) {
      best = &t;
    }
  }
  if (best == nullptr) return {};
  return {best->firstRecord, best->votes, best->rfc5780};
}

namespace {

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
    const auto servers = static_cast<std::int64_t>(n);
    if (got.validResults.empty()) {
      call({InconclusiveRecord(std::move(got.allErrors), servers),
            base::Error::New("inconclusive: no valid results")});
      return;
    }
    const Election won = Elect(got.validResults);
    const auto usable = static_cast<std::int64_t>(got.validResults.size());
    DetectResult out = std::move(got.validResults[won.record]);
    out.Errors = std::move(got.allErrors);
    out.Vote = {servers, usable, won.votes, won.rfc5780};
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
    done({InconclusiveRecord({"no servers available"}, 0),
          base::Error::New("no servers available")});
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
