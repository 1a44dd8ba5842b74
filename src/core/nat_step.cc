#include "core/nat_step.h"

#include "base/log.h"
#include "core/executor.h"
#include "stuncheck/vote.h"

namespace kestrelix::core {

NATTypeName natTypeName(const stuncheck::DetectResult& res) {
  if (res.MappingBehavior == stuncheck::kNoNAT &&
      res.FilteringBehavior == stuncheck::kEndpointIndependent) {
    return {"OpenInternet", 0};
  }
  if (res.NATType == stuncheck::kFullCone) return {"FullCone", 1};
  if (res.NATType == stuncheck::kRestrictedCone) return {"RestrictedCone", 2};
  if (res.NATType == stuncheck::kPortRestrictedCone) return {"PortRestrictedCone", 3};
  if (res.NATType == stuncheck::kSymmetric) return {"Symmetric", 4};
  return {"Inconclusive", 5};
}

void applyNATVote(NetworkDetectResult& result, const stuncheck::DetectResult& res,
                  const base::Error& err, const std::string& ipType, bool isIPv4) {
  if (err) result.Errors.push_back(ipType + " NAT检测失败: " + err.text());
  result.Errors.insert(result.Errors.end(), res.Errors.begin(), res.Errors.end());

  const NATTypeName t = natTypeName(res);
  std::string& type = isIPv4 ? result.IPv4NATType : result.IPv6NATType;
  std::int64_t& number = isIPv4 ? result.IPv4NATTypeNum : result.IPv6NATTypeNum;
  type = t.name;
  number = t.number;
  if (!res.ExternalIP.empty()) {
    (isIPv4 ? result.IPv4ExternalIP : result.IPv6ExternalIP) = res.ExternalIP;
    (isIPv4 ? result.IPv4ExternalPort : result.IPv6ExternalPort) = res.ExternalPort;
  }
  if (!err && res.NATType != stuncheck::kInconclusive) {
    (isIPv4 ? result.IPv4Confidence : result.IPv6Confidence) = 100;
  }
  (isIPv4 ? result.IPv4Vote : result.IPv6Vote) =
      NATVote{res.Vote.servers, res.Vote.usable, res.Vote.agreeing, res.Vote.rfc5780};
}

net::Task<void> Executor::detectNAT(net::EventLoop& loop, NetworkDetectResult* result,
                                    std::string ip, std::string ipType, std::string protocol,
                                    bool isIPv4) const {
  base::log::Info("开始" + ipType + " NAT类型检测", {{"接口名称", result->Name}, {"IP", ip}});
  // The vote runs on a loop of its own choosing and reports there; the pipeline resumes on
  // its own loop. Its associations are bound to this interface by name as well as by
  // address, as the lookups and the UPnP search are: a verdict is the link's own.
  net::Completion<base::Result<stuncheck::DetectResult>> voted(
      loop, [rt = rt_, ip, protocol, device = result->Name](
                std::function<void(base::Result<stuncheck::DetectResult>)> done) {
        stuncheck::DetectDefaultServersAsync(*rt, ip, protocol, std::move(done), device);
      });
  const auto vote = co_await voted;
  applyNATVote(*result, vote.value, vote.err, ipType, isIPv4);
}

}  // namespace kestrelix::core
