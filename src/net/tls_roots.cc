#include "net/tls_roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrelix::net {

// OpenSSL reference counts are atomic, so the certificates may be shared read-only.
struct TrustedRoots {
  STACK_OF(X509) * certs = nullptr;
  TrustedRoots() : certs(sk_X509_new_null()) {}
  ~TrustedRoots() { sk_X509_pop_free(certs, X509_free); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
};

namespace {

// The whole file, or why it is not read. O_NONBLOCK: opening a FIFO must not wait for a
// writer; the regular-file check then refuses it.
base::Result<std::string> ReadBoundedFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  if (!S_ISREG(st.st_mode)) return {{}, base::Error::New("not a regular file")};
  const auto tooLarge =
      base::Error::New("larger than " + std::to_string(kMaxRootsFileBytes) + " bytes");
  if (static_cast<std::size_t>(st.st_size) > kMaxRootsFileBytes) return {{}, tooLarge};
  std::string data;
  char buf[16384];
  // Bounded by kMaxRootsFileBytes even when the file grows while it is read.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::Error::New(base::ErrnoText(errno))};
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxRootsFileBytes) return {{}, tooLarge};
  }
  return {std::move(data), {}};
}

// Adds every certificate of the PEM text; the number added.
int AddPEM(const std::string& pem, TrustedRoots* roots) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int added = 0;
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && sk_X509_push(roots->certs, info->x509) > 0) {
        // OpenSSL caches a certificate's decoded extensions in the certificate itself the
        // first time a verification looks at them; handshakes on many threads share these
        // certificates, so the cache is filled here, once, before any of them starts.
        (void)X509_check_purpose(info->x509, -1, 0);
        info->x509 = nullptr;  // now owned by roots
        ++added;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return added;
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

std::shared_ptr<const TrustedRoots> ReadTrustedRoots() {
  auto roots = std::make_shared<TrustedRoots>();
  if (roots->certs == nullptr) return nullptr;
  int total = 0;
  std::string files[2] = {FindSystemBundle(), ""};
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr) files[1] = extra;
  for (const std::string& path : files) {
    if (path.empty()) continue;
    auto data = ReadBoundedFile(path);
    if (data.err) {
      base::log::Warn("忽略CA证书文件", {{"path", path}, {"error", data.err}});
      continue;
    }
    total += AddPEM(data.value, roots.get());
  }
  if (total == 0) return nullptr;
  return roots;
}

void LoadTrustedRoots() {
  std::call_once(LoadOnce(), [] { Loaded() = ReadTrustedRoots(); });
}

std::shared_ptr<const TrustedRoots> SharedTrustedRoots() {
  LoadTrustedRoots();
  return Loaded();
}

void AddRootsToSSLContext(const TrustedRoots& roots, void* sslCtx) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (int i = 0; i < sk_X509_num(roots.certs); ++i) {
    X509_STORE_add_cert(store, sk_X509_value(roots.certs, i));  // takes a reference
  }
  ERR_clear_error();  // duplicates are not an error worth keeping
}

}  // namespace kestrelix::net
