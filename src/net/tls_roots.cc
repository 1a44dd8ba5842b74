#include "net/tls_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrelix::net {

// The store is reference-counted by OpenSSL: every SSL_CTX given it holds a reference, so
// a context that outlives these roots still has its store.
struct TrustedRoots {
  X509_STORE* store = X509_STORE_new();
  TrustedRoots() = default;
  ~TrustedRoots() { X509_STORE_free(store); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
};

HostTlsConfig BuildTlsConfigPolicy() {
#if defined(KESTRELIX_STATIC) && KESTRELIX_STATIC
  return HostTlsConfig::kIgnore;
#else
  return HostTlsConfig::kApply;
#endif
}

void InitTlsLibrary(HostTlsConfig policy) {
  static std::once_flag once;
  std::call_once(once, [policy] {
    // OPENSSL_INIT_NO_LOAD_CONFIG marks the configuration step done, so neither libcurl's
    // own start (OPENSSL_init_ssl with OPENSSL_INIT_LOAD_CONFIG in Debian's build) nor an
    // algorithm or property lookup reads OPENSSL_CONF or openssl.cnf later.
    const uint64_t config =
        policy == HostTlsConfig::kIgnore ? OPENSSL_INIT_NO_LOAD_CONFIG : OPENSSL_INIT_LOAD_CONFIG;
    if (OPENSSL_init_ssl(config, nullptr) == 1 && RAND_status() == 1) {
      ERR_clear_error();
      return;
    }
    char why[256] = "unknown";
    if (const unsigned long e = ERR_peek_last_error(); e != 0) {
      ERR_error_string_n(e, why, sizeof why);
    }
    ERR_clear_error();
    const char* conf = std::getenv("OPENSSL_CONF");
    base::log::Warn("OpenSSL配置不可用，HTTPS查询将失败",
                    {{"config", conf != nullptr ? conf : "default"}, {"error", why}});
  });
}

namespace {

// Certificates parsed and not yet in the store, each holding one reference.
class ParsedCerts {
 public:
  ParsedCerts() = default;
  ~ParsedCerts() {
    for (X509* x : certs_) X509_free(x);
  }
  ParsedCerts(const ParsedCerts&) = delete;
  ParsedCerts& operator=(const ParsedCerts&) = delete;

  void Take(X509* x) { certs_.push_back(x); }

  // Moves them into `store`'s object cache, duplicates left out; the number there after.
  // X509_STORE_add_cert looks each new certificate up in the cache, which sorts it again
  // after every insertion: n roots cost n sorts (a 4 MiB bundle of 6,000 roots took 6 s of
  // CPU). Here they are ordered and made unique once, appended, and the cache sorted once.
  // Only while the store is not yet shared: its lock is not taken.
  int MoveInto(X509_STORE* store) {
    const auto less = [](X509* a, X509* b) { return X509_cmp(a, b) < 0; };
    const auto same = [](X509* a, X509* b) { return X509_cmp(a, b) == 0; };
    std::sort(certs_.begin(), certs_.end(), less);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    X509* last = nullptr;
    for (X509* x : certs_) {
      if (last != nullptr && same(last, x)) continue;
      X509_OBJECT* o = X509_OBJECT_new();
      if (o == nullptr || X509_OBJECT_set1_X509(o, x) != 1 ||
          sk_X509_OBJECT_push(objects, o) <= 0) {
        X509_OBJECT_free(o);
        continue;
      }
      last = x;
    }
    sk_X509_OBJECT_sort(objects);
    return sk_X509_OBJECT_num(objects);
  }

 private:
  std::vector<X509*> certs_;
};

// The whole file, or why it is not read: at most `cap` bytes. O_NONBLOCK: opening a FIFO
// must not wait for a writer; the regular-file check then refuses it.
base::Result<std::string> ReadBoundedFile(const std::string& path, std::size_t cap) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  if (!S_ISREG(st.st_mode)) return {{}, base::Error::New("not a regular file")};
  const auto tooLarge = base::Error::New("larger than " + std::to_string(cap) + " bytes");
  if (static_cast<std::size_t>(st.st_size) > cap) return {{}, tooLarge};
  std::string data;
  char buf[16384];
  // Bounded by `cap` even when the file grows while it is read.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::Error::New(base::ErrnoText(errno))};
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > cap) return {{}, tooLarge};
  }
  return {std::move(data), {}};
}

struct PemCount {
  int added = 0;
  int skipped = 0;
};

// The PEM labels of a certificate OpenSSL reads as a trust anchor (RFC 7468 section 5;
// "TRUSTED CERTIFICATE" carries OpenSSL's trust settings, as RHEL's extracted bundles).
bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// Adds every certificate of the PEM text to `out`, block by block (RFC 7468): a block
// that does not parse, or a BEGIN line without its END, is counted and skipped; blocks of
// other labels (keys, CRLs) and text between blocks are passed over. Each pass moves past
// one BEGIN line, and every search of a pass stops at the next BEGIN (a label's closing
// dashes, its line end and its END line all come before it): the whole scan is linear in
// the text, however many BEGIN lines lack their END or their line feed.
PemCount AddPEM(std::string_view pem, ParsedCerts* out) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  PemCount count;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t labelAt = at + kBegin.size();
    const std::size_t labelEnd = pem.find(kDashes, labelAt);
    if (labelEnd == std::string_view::npos ||
        pem.substr(labelAt, labelEnd - labelAt).find('\n') != std::string_view::npos) {
      at = labelAt;  // not a BEGIN line
      continue;
    }
    const std::string_view label = pem.substr(labelAt, labelEnd - labelAt);
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t nextBegin = pem.find(kBegin, labelEnd);
    // Only up to the next BEGIN: an END beyond it closes a later block, not this one.
    const std::size_t endAt = pem.substr(0, nextBegin).find(end, labelEnd);
    const bool closed = endAt != std::string_view::npos;
    if (!IsCertificateLabel(label)) {
      at = closed ? endAt + end.size() : labelEnd;
      continue;
    }
    if (!closed) {  // truncated: the next block (if any) is read on its own
      ++count.skipped;
      at = labelEnd;
      continue;
    }
    const std::string_view block = pem.substr(at, endAt + end.size() - at);
    at = endAt + end.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) {
      ++count.skipped;
      continue;
    }
    // OpenSSL caches a certificate's decoded extensions in the certificate itself the
    // first time a verification looks at them; handshakes on many threads share these
    // certificates, so the cache is filled here, once, before any of them starts.
    (void)X509_check_purpose(cert, -1, 0);
    out->Take(cert);
    ++count.added;
  }
  ERR_clear_error();
  return count;
}

// Why a file's blocks were skipped, once per file.
void WarnSkipped(const std::string& path, const PemCount& c) {
  if (c.skipped == 0) return;
  base::log::Warn("CA证书文件部分无法解析",
                  {{"path", path}, {"certificates", c.added}, {"skipped", c.skipped}});
}

// Reads one bundle into `certs`; false (and one WARN) when the file is refused.
bool ReadBundle(const std::string& path, ParsedCerts* certs, RootsReport* report, PemCount* got) {
  auto data = ReadBoundedFile(path, kMaxRootsFileBytes);
  if (data.err) {
    base::log::Warn("忽略CA证书文件", {{"path", path}, {"error", data.err}});
    return false;
  }
  *got = AddPEM(data.value, certs);
  report->skipped += got->skipped;
  WarnSkipped(path, *got);
  return true;
}

// A hashed directory's name: eight hex digits, a dot, a decimal sequence number
// (X509_LOOKUP_hash_dir's HASH.N; HASH.rN are CRLs).
bool IsHashedName(std::string_view name) {
  if (name.size() < 10 || name.size() > 13 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// What is left to look at and read of hashed directories: kMaxRootsDirEntries entries and
// kMaxRootsFileBytes bytes, shared by every directory read against it (the directories
// SSL_CERT_DIR lists share one).
struct DirBudget {
  std::size_t entries = kMaxRootsDirEntries;
  std::size_t bytes = kMaxRootsFileBytes;
};

// Reads the hashed certificates of `dir` into `certs`, within `budget`. One WARN when the
// directory was cut short or had blocks that did not parse, and (`warnUnopened`) when it
// cannot be opened. The number of certificates added.
int ReadHashedDir(const std::string& dir, ParsedCerts* certs, RootsReport* report,
                  DirBudget* budget, bool warnUnopened) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (warnUnopened) {
      base::log::Warn("忽略CA证书文件", {{"path", dir}, {"error", base::ErrnoText(errno)}});
    }
    return 0;
  }
  std::vector<std::string> names;
  bool cut = false;
  // Bounded by the budget's entries.
  while (const dirent* e = ::readdir(d)) {
    if (budget->entries == 0) {
      cut = true;
      break;
    }
    --budget->entries;
    if (IsHashedName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  PemCount total;
  for (const std::string& name : names) {
    if (budget->bytes == 0) {
      cut = true;
      break;
    }
    auto data = ReadBoundedFile(dir + "/" + name, budget->bytes);
    if (data.err) {  // unreadable, not a file, or past what is left of the budget
      ++total.skipped;
      continue;
    }
    budget->bytes -= data.value.size();
    const PemCount c = AddPEM(data.value, certs);
    total.added += c.added;
    total.skipped += c.skipped;
  }
  report->skipped += total.skipped;
  if (cut || total.skipped > 0) {
    base::log::Warn("CA证书文件部分无法解析", {{"path", dir},
                                               {"certificates", total.added},
                                               {"skipped", total.skipped},
                                               {"truncated", cut ? "true" : "false"}});
  }
  return total.added;
}

std::shared_ptr<const TrustedRoots>& Loaded() {
  static std::shared_ptr<const TrustedRoots> roots;
  return roots;
}

std::once_flag& LoadOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

std::string FindSystemBundle(const std::string& root) {
  for (const char* path : kSystemBundlePaths) {
    std::string candidate = root + path;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return {};
}

std::shared_ptr<const TrustedRoots> ReadTrustedRoots(const std::string& root, RootsReport* report) {
  InitTlsLibrary();
  RootsReport local;
  if (report == nullptr) report = &local;
  *report = {};
  auto roots = std::make_shared<TrustedRoots>();
  if (roots->store == nullptr) return nullptr;
  // As libcurl sets up a store of its own: a root found before a chain's end is trusted
  // (an intermediate kept as a trust anchor), and the trust store is searched first.
  X509_STORE_set_flags(roots->store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  ParsedCerts certs;

  // The system's roots: the first known bundle that gives a certificate; a path that is
  // absent is passed over quietly, one that is refused with a WARN. Bounded by the list.
  for (const char* known : kSystemBundlePaths) {
    const std::string path = root + known;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    PemCount got;
    if (!ReadBundle(path, &certs, report, &got)) continue;
    if (got.added > 0) {
      report->systemSource = path;
      break;
    }
    if (got.skipped == 0) {
      base::log::Warn("忽略CA证书文件", {{"path", path}, {"error", "no certificate"}});
    }
  }
  if (report->systemSource.empty()) {
    DirBudget budget;
    if (ReadHashedDir(root + kSystemCertDir, &certs, report, &budget, false) > 0) {
      report->systemSource = root + kSystemCertDir;
    }
  }
  // What the environment adds (OpenSSL's names): a bundle and a hashed directory.
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
    PemCount got;
    (void)ReadBundle(extra, &certs, report, &got);
  }
  // SSL_CERT_DIR is a list, as OpenSSL reads it: directories separated by colons, empty
  // ones passed over. Bounded by the variable's length, and all of them by one budget.
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
    DirBudget budget;
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (budget.entries == 0 || budget.bytes == 0) break;  // the last one read says so
      if (!dir.empty()) (void)ReadHashedDir(std::string(dir), &certs, report, &budget, true);
    }
  }
  report->certificates = certs.MoveInto(roots->store);
  if (report->certificates == 0) return nullptr;
  return roots;
}

void LoadTrustedRoots() {
  std::call_once(LoadOnce(), [] {
    Loaded() = ReadTrustedRoots();
    if (Loaded() == nullptr) {
      base::log::Warn(
          "未找到可信的CA证书，HTTPS查询将失败",
          {{"error", "no certificate in the system's bundles, " + std::string(kSystemCertDir) +
                         ", SSL_CERT_FILE or SSL_CERT_DIR"}});
    }
  });
}

std::shared_ptr<const TrustedRoots> SharedTrustedRoots() {
  LoadTrustedRoots();
  return Loaded();
}

void UseRootsInSSLContext(const TrustedRoots& roots, void* sslCtx) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), roots.store);  // takes a reference
}

}  // namespace kestrelix::net
