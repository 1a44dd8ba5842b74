// What a bundle at the roots file cap costs: reading it at start, and one lookup (a full
// TLS handshake, no session to resume) against the local HTTPS test peer with its roots.
// The bundle is the test CA and distinct self-signed fillers up to kMaxRootsFileBytes, in
// SSL_CERT_FILE.
//
//   tls_roots_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "geolocation/ipinfo.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/tls_roots.h"
#include "support/block_on.h"
#include "support/https_peer.h"

namespace {

using namespace kestrelix;

// The test CA, then self-signed certificates of one key with distinct names up to `cap`.
std::string BigBundle(std::size_t cap) {
  std::ifstream in(testing::TestCerts().ca());
  std::stringstream ca;
  ca << in.rdbuf();
  std::string out = ca.str();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  for (int i = 0;; ++i) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    const std::string cn = "bench filler root " + std::to_string(i);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const bool fits = out.size() + static_cast<std::size_t>(n) <= cap;
    if (fits) out.append(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(x);
    if (!fits) break;
  }
  EVP_PKEY_free(key);
  return out;
}

void BM_ReadRoots(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(net::ReadTrustedRoots());
}
BENCHMARK(BM_ReadRoots)->Unit(benchmark::kMillisecond)->UseRealTime();

// One lookup per iteration through the run's lookup client (roots read once, as a run does).
void BM_LookupWithBigBundle(benchmark::State& state) {
  geolocation::HTTPClient client =
      geolocation::NewIPInfoClient(std::chrono::milliseconds(30000)).GetHTTPClient();
  for (auto _ : state) {
    client.tlsSessions = nullptr;  // a full handshake each time
    const net::Runtime& rt = net::Runtime::Process();
    net::EventLoop& loop = rt.NextLoop();
    auto r = testing::BlockOn<base::Result<geolocation::IPLocation>>(loop, [&] {
      return geolocation::GetIPLocationWithClient(rt, loop, base::Context::Background(), client);
    });
    if (r.err) {
      state.SkipWithError(r.err.text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_LookupWithBigBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string bundle = "/tmp/kx-bench-roots-" + std::to_string(getpid()) + ".pem";
  std::ofstream(bundle) << BigBundle(net::kMaxRootsFileBytes);
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  testing::TestServer peer;
  peer.Route(geolocation::kZonePath,
             {{"status", 200},
              {"body", R"({"code":0,"message":"0","data":{"addr":"203.0.113.7","country":"中国",)"
                       R"("province":"浙江","city":"杭州","isp":"电信"}})"}});
  setenv("KESTRELIX_ZONE_HOST", peer.hostport().c_str(), 1);
  base::log::SetSinkForTest([](std::string_view) {});  // one INFO line per lookup
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(bundle.c_str());
  return 0;
}
