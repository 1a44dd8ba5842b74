#include "net/tls_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace kestrelix::net {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// A self-signed certificate named `cn`, as PEM.
std::string MakeCertPEM(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Collects the log lines while it lives.
class LogLines {
 public:
  LogLines() {
    base::log::SetSinkForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { base::log::SetSinkForTest(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool Has(const std::string& line, std::string_view part) {
  return line.find(part) != std::string::npos;
}

// A roots file that is no regular file, or too large, costs one WARN line and nothing
// else: reading never waits for a writer and the system's roots still serve.
TEST(TrustedRoots, FilesThatAreNotBoundedRegularFilesAreSkippedAtOnce) {
  TempDir dir("roots");
  const std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.str() + "/big.pem";
  {
    std::ofstream out(big);
    out << std::string(kMaxRootsFileBytes + 1, 'A');
  }
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  const bool haveSystem = fs::is_regular_file(system);

  struct Case {
    std::string path;
    std::string reason;  // in the WARN line; empty: no line
  } cases[] = {
      {fifo, "not a regular file"},
      {dir.str(), "not a regular file"},
      {big, "larger than " + std::to_string(kMaxRootsFileBytes) + " bytes"},
      {dir.str() + "/absent.pem", "No such file or directory"},
      {system, ""},
  };
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetSinkForTest([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mu);
      lines.clear();
    }
    setenv("SSL_CERT_FILE", c.path.c_str(), 1);
    // On a thread of its own, so that a read that waits fails the test instead of hanging it
    // (the thread is left behind then; the test binary still ends). A read that ended is
    // joined: a thread still exiting at the end of the process would hold OpenSSL's
    // per-thread error state, which the leak checker then reports.
    auto read = std::make_shared<std::promise<bool>>();
    auto done = read->get_future();
    std::thread reader([read] { read->set_value(ReadTrustedRoots() != nullptr); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      reader.detach();
      FAIL() << "reading the roots waited";
    }
    reader.join();
    const bool gotRoots = done.get();
    if (haveSystem) {
      EXPECT_TRUE(gotRoots);
    }
    std::lock_guard<std::mutex> lock(mu);
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  base::log::SetSinkForTest(nullptr);
  unsetenv("SSL_CERT_FILE");
}

// The system bundle is the first of the known paths that is a regular file: earlier
// paths that are absent, directories or dangling links are passed over, later bundles are
// not consulted, and a link to a bundle (Alpine's /etc/ssl/cert.pem) counts as the bundle.
TEST(TrustedRoots, SystemBundleIsTheFirstRegularFileAmongTheKnownPaths) {
  constexpr std::size_t kPaths = std::size(kSystemBundlePaths);
  for (std::size_t chosen = 0; chosen <= kPaths; ++chosen) {
    SCOPED_TRACE(chosen < kPaths ? kSystemBundlePaths[chosen] : "none");
    TempDir root("bundle");
    const auto at = [&](std::size_t i) { return fs::path(root.str() + kSystemBundlePaths[i]); };
    for (std::size_t i = 0; i < kPaths; ++i) {
      fs::create_directories(at(i).parent_path());
      if (i < chosen) {
        // Not bundles: nothing, a directory, a link to nothing, in turn.
        if (i % 3 == 1) fs::create_directory(at(i));
        if (i % 3 == 2) fs::create_symlink(root.str() + "/absent.pem", at(i));
      } else if (i == chosen && i % 2 == 1) {
        std::ofstream(root.str() + "/linked.pem") << "bundle\n";
        fs::create_symlink(root.str() + "/linked.pem", at(i));
      } else {
        std::ofstream(at(i)) << "bundle\n";
      }
    }
    if (chosen == kPaths) {
      EXPECT_EQ(FindSystemBundle(root.str()), "");
    } else {
      EXPECT_EQ(FindSystemBundle(root.str()), at(chosen).string());
    }
  }
}

// A bundle is read certificate by certificate: what does not parse is skipped, counted in
// one WARN for the file, and every other certificate still serves.
TEST(TrustedRoots, BundlesAreReadBlockByBlock) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  const std::string a = MakeCertPEM("kt root a");
  const std::string b = MakeCertPEM("kt root b");
  const std::string truncated = a.substr(0, a.size() / 2);
  // Base64 of bytes that are no DER certificate in place of the first line of b's body.
  std::string corrupt = b;
  const std::size_t body = corrupt.find('\n') + 1;
  corrupt.replace(body, corrupt.find('\n', body) - body, std::string(64, 'A'));
  std::string crlf;
  for (const char c : a) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
      "-----END PRIVATE KEY-----\n";
  // Files at the size cap that make a scan which searches the rest of the file for each
  // BEGIN line quadratic (minutes, not milliseconds): BEGIN lines that never end, and BEGIN
  // markers on one line with no line feed at all.
  const auto fill = [&a](std::string_view piece) {
    std::string s = a;
    while (s.size() + piece.size() <= kMaxRootsFileBytes) s += piece;
    return s;
  };
  const std::string beginLine = "-----BEGIN CERTIFICATE-----\n";
  const std::string unended = fill(beginLine);
  const int unendedCount = static_cast<int>((unended.size() - a.size()) / beginLine.size());
  struct Case {
    const char* what;
    std::string bundle;
    int certificates;
    int skipped;  // > 0: one WARN line with both counts
  } cases[] = {
      {"two roots", a + b, 2, 0},
      {"a truncated block at the end (an interrupted append)", a + b + truncated, 2, 1},
      {"a truncated block in the middle", a + truncated + b, 2, 1},
      {"a block that does not decode", a + corrupt + "text between blocks\n" + b, 2, 1},
      {"a private key beside the roots", a + key + b, 2, 0},
      {"CRLF line ends", crlf, 1, 0},
      {"a BEGIN line and nothing else", a + "-----BEGIN CERTIFICATE-----", 1, 1},
      {"4 MiB of BEGIN lines without END", unended, 1, unendedCount},
      {"4 MiB of BEGIN markers without a line feed", fill("-----BEGIN "), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("bundle");
    const std::string path = root.str() + kSystemBundlePaths[0];
    WriteFile(path, c.bundle);
    LogLines log;
    RootsReport report;
    const auto roots = ReadTrustedRoots(root.str(), &report);
    EXPECT_EQ(roots != nullptr, c.certificates > 0);
    EXPECT_EQ(report.certificates, c.certificates);
    EXPECT_EQ(report.skipped, c.skipped);
    EXPECT_EQ(report.systemSource, path);
    const auto lines = log.Take();
    if (c.skipped == 0) {
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], "level=WARN")) << lines[0];
    EXPECT_TRUE(Has(lines[0], "path=" + path)) << lines[0];
    EXPECT_TRUE(Has(lines[0], "certificates=" + std::to_string(c.certificates))) << lines[0];
    EXPECT_TRUE(Has(lines[0], "skipped=" + std::to_string(c.skipped))) << lines[0];
  }
}

// A first known bundle that is refused, or gives no certificate, is passed over (one WARN
// naming it) and the next known path serves; with nothing anywhere the run says so once.
TEST(TrustedRoots, ARefusedFirstBundlePassesOnToTheNextKnownPath) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  const std::string cert = MakeCertPEM("kt root");
  struct Case {
    const char* what;
    std::function<void(const std::string& first)> make;
    const char* reason;
  } cases[] = {
      {"larger than the cap",
       [&](const std::string& p) { WriteFile(p, cert + std::string(kMaxRootsFileBytes, '#')); },
       "larger than"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a symbolic link loop", [](const std::string& p) { fs::create_symlink(p, p); },
       "Too many levels of symbolic links"},
      {"no certificate in it", [](const std::string& p) { WriteFile(p, "# empty\n"); },
       "no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("refused");
    const std::string first = root.str() + kSystemBundlePaths[0];
    const std::string second = root.str() + kSystemBundlePaths[1];
    fs::create_directories(fs::path(first).parent_path());
    c.make(first);
    WriteFile(second, cert);
    LogLines log;
    RootsReport report;
    EXPECT_NE(ReadTrustedRoots(root.str(), &report), nullptr);
    EXPECT_EQ(report.systemSource, second);
    EXPECT_EQ(report.certificates, 1);
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], "level=WARN") && Has(lines[0], first) && Has(lines[0], c.reason))
        << lines[0];
  }
}

// Without any bundle, the hashed directory serves: HASH.N entries only (links followed),
// read within the bounds; SSL_CERT_DIR adds its own.
TEST(TrustedRoots, AHostWithOnlyAHashedDirectoryTrustsIt) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  TempDir root("hashed");
  const std::string dir = root.str() + kSystemCertDir;
  WriteFile(dir + "/0123abcd.0", MakeCertPEM("kt hashed a"));
  WriteFile(root.str() + "/usr/share/ca/b.crt", MakeCertPEM("kt hashed b"));
  fs::create_symlink(root.str() + "/usr/share/ca/b.crt", dir + "/0123abcd.1");
  WriteFile(dir + "/0123abcd.r0", MakeCertPEM("kt a CRL's name"));
  WriteFile(dir + "/README", MakeCertPEM("kt not hashed"));
  WriteFile(dir + "/local.pem", MakeCertPEM("kt not hashed either"));
  {
    LogLines log;
    RootsReport report;
    EXPECT_NE(ReadTrustedRoots(root.str(), &report), nullptr);
    EXPECT_EQ(report.systemSource, dir);
    EXPECT_EQ(report.certificates, 2);
    EXPECT_TRUE(log.Take().empty());
  }
  TempDir extra("certdir");
  WriteFile(extra.str() + "/89abcdef.0", MakeCertPEM("kt from SSL_CERT_DIR"));
  setenv("SSL_CERT_DIR", extra.str().c_str(), 1);
  {
    RootsReport report;
    EXPECT_NE(ReadTrustedRoots(root.str(), &report), nullptr);
    EXPECT_EQ(report.certificates, 3);
  }
  // A directory with more entries than are looked at is cut, and says so.
  for (std::size_t i = 0; i <= kMaxRootsDirEntries; ++i) {
    std::ofstream(extra.str() + "/f" + std::to_string(i));
  }
  {
    LogLines log;
    RootsReport report;
    EXPECT_NE(ReadTrustedRoots(root.str(), &report), nullptr);
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], extra.str()) && Has(lines[0], "truncated=true")) << lines[0];
  }
  // SSL_CERT_DIR is a colon-separated list, as OpenSSL reads it: each directory is read,
  // empty ones passed over, and one that cannot be opened named at WARN.
  TempDir more("certdir2");
  WriteFile(more.str() + "/fedcba98.0", MakeCertPEM("kt from the second SSL_CERT_DIR"));
  const std::string missing = more.str() + "/absent";
  setenv("SSL_CERT_DIR", (missing + "::" + more.str() + ":").c_str(), 1);
  {
    LogLines log;
    RootsReport report;
    EXPECT_NE(ReadTrustedRoots(root.str(), &report), nullptr);
    EXPECT_EQ(report.certificates, 3);
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], "level=WARN") && Has(lines[0], "path=" + missing)) << lines[0];
  }
  unsetenv("SSL_CERT_DIR");
}

// Every TLS context gets the one store, not a copy, and keeps it alive on its own.
TEST(TrustedRoots, ContextsShareOneStore) {
  unsetenv("SSL_CERT_FILE");  // the roots of this test's root alone, whatever the host sets
  unsetenv("SSL_CERT_DIR");
  TempDir root("shared");
  WriteFile(root.str() + kSystemBundlePaths[0], MakeCertPEM("kt a") + MakeCertPEM("kt b"));
  auto roots = ReadTrustedRoots(root.str());
  ASSERT_NE(roots, nullptr);
  SSL_CTX* a = SSL_CTX_new(TLS_client_method());
  SSL_CTX* b = SSL_CTX_new(TLS_client_method());
  UseRootsInSSLContext(*roots, a);
  UseRootsInSSLContext(*roots, b);
  EXPECT_EQ(SSL_CTX_get_cert_store(a), SSL_CTX_get_cert_store(b));
  roots.reset();  // the contexts' references keep the store
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(a))), 2);
  SSL_CTX_free(a);
  SSL_CTX_free(b);
}

// A certificate for `cn` with `key`, signed by `issuer` with `issuerKey` (self-signed, a
// CA, when null), as X509 (the caller frees it). Key identifiers link it to its issuer, as
// real chains are linked: they tell apart roots that share a subject.
X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
  } else {
    add(NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return x;
}

std::string ToPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// The store is filled in one sorted insertion: a chain lookup still finds every root by
// its subject, the roots that share one (a re-keyed CA beside its old self) included, and
// a duplicate is kept once.
TEST(TrustedRoots, EveryRootIsFoundByItsSubject) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::vector<EVP_PKEY*> keys;
  std::vector<X509*> roots;
  std::string bundle;
  // Fillers with subjects on both sides of the shared one, then the two that share it.
  const char* names[] = {"kt m", "kt a", "kt z", "kt same", "kt b", "kt same", "kt y"};
  for (const char* cn : names) {
    keys.push_back(EVP_EC_gen("P-256"));
    roots.push_back(MakeCert(cn, keys.back(), nullptr, nullptr, static_cast<long>(roots.size())));
    bundle += ToPEM(roots.back());
  }
  bundle += ToPEM(roots[5]);  // a duplicate
  TempDir root("subjects");
  WriteFile(root.str() + kSystemBundlePaths[0], bundle);
  RootsReport report;
  const auto trusted = ReadTrustedRoots(root.str(), &report);
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(report.certificates, static_cast<int>(std::size(names)));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  UseRootsInSSLContext(*trusted, ctx);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EVP_PKEY* leafKey = EVP_EC_gen("P-256");
    X509* leaf = MakeCert("kt leaf", leafKey, roots[i], keys[i], 100);
    X509_STORE_CTX* v = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(ctx), leaf, nullptr), 1);
    EXPECT_EQ(X509_verify_cert(v), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(v));
    X509_STORE_CTX_free(v);
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
  }
  SSL_CTX_free(ctx);
  for (X509* x : roots) X509_free(x);
  for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
}

// The host's OpenSSL configuration: ignored, it cannot take the random generator away (a
// FIPS-only policy without the FIPS provider), whether named by OPENSSL_CONF or put at
// the library's own path; applied, it does, and the run says why. Each case runs in a
// fresh process: OpenSSL starts once per process.
TEST(TlsLibrary, HostConfigurationIsIgnoredOrAppliedAsTheBuildSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir("openssl");
  const std::string fips = dir.str() + "/fips.cnf";
  WriteFile(fips,
            "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
            "[evp_properties]\ndefault_properties = fips=yes\n");
  const std::string bundle = dir.str() + "/roots.pem";
  // What a lookup needs of OpenSSL: random bytes, a TLS context, the roots. Nothing in the
  // child touches OpenSSL before InitTlsLibrary (the test body runs again there).
  const auto works = [&](HostTlsConfig policy) {
    LogLines log;
    InitTlsLibrary(policy);
    if (policy == HostTlsConfig::kIgnore) WriteFile(bundle, MakeCertPEM("kt root"));
    unsigned char r[16];
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const bool ok = RAND_bytes(r, sizeof r) == 1 && ctx != nullptr &&
                    ReadTrustedRoots("/nonexistent") != nullptr;
    SSL_CTX_free(ctx);
    const auto lines = log.Take();
    const bool warned = !lines.empty() && Has(lines[0], "level=WARN");
    std::_Exit((ok ? 1 : 0) | (warned ? 2 : 0));
  };
  const auto viaEnvironment = [&](HostTlsConfig policy) {
    setenv("OPENSSL_CONF", fips.c_str(), 1);
    works(policy);
  };
  // The library's own path (OPENSSLDIR/openssl.cnf), replaced in a mount namespace of the
  // test's process alone.
  const auto atDefaultPath = [&](HostTlsConfig policy) {
    unsetenv("OPENSSL_CONF");
    const std::string path = std::string(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)) + "/openssl.cnf";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(fips.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::_Exit(4);
    }
    works(policy);
  };
  EXPECT_EXIT(viaEnvironment(HostTlsConfig::kIgnore), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(viaEnvironment(HostTlsConfig::kApply), ::testing::ExitedWithCode(2), "");
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the default path (a mount namespace)";
  EXPECT_EXIT(atDefaultPath(HostTlsConfig::kIgnore), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(atDefaultPath(HostTlsConfig::kApply), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace kestrelix::net
