// The TLS library's start and the certificates the HTTPS client trusts, read once per run
// before any task starts.
//
// The roots are the system's bundle (the first known bundle path that can be read, so one
// binary finds it on the Debian, RHEL, SUSE and Alpine layouts alike; a host with no
// bundle at all but a hashed directory, /etc/ssl/certs/HASH.N, has that directory read
// instead), plus the PEM bundle in SSL_CERT_FILE and the hashed directories SSL_CERT_DIR
// lists (colon-separated, as OpenSSL reads it) when the environment names them. These files are all
// the HTTPS client trusts: libcurl is never left to load a CA file or directory of its own, so no
// CA file is read once the process is confined.
//
// Each file is read only when it is a regular file of at most kMaxRootsFileBytes, opened
// non-blocking: a FIFO, a device, a directory, an unreadable or oversized file is passed
// over and the next known path tried. A bundle is read certificate by certificate: a block
// that does not parse (a truncated last block, a stray key) is skipped and the others
// serve; a file with skipped blocks costs one WARN line that counts both. A run that
// found no root at all says so at WARN, since every HTTPS lookup will then fail its
// certificate check. Reading at start-up rather than at the first lookup means a file that
// cannot be read costs the run a log line, never a lookup's time limit.
//
// The roots end up in one X509_STORE, built once and shared (reference-counted) by every
// connection's TLS context: a handshake costs no copy of the bundle.
//
// Thread-safety: every function may be called from any thread; the roots are immutable
// once read, and OpenSSL locks the shared store's lookups.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrelix::net {

// Whether the host's OpenSSL configuration (OPENSSL_CONF, or the library's own
// openssl.cnf path) applies to the run.
enum class HostTlsConfig {
  // Never read: a static executable carries its own OpenSSL, which must not take
  // directives (providers, engines, default properties) written for the host's.
  kIgnore,
  // Read once, at start and before the confinement: the Debian package uses Debian's
  // OpenSSL, and an administrator's system-wide policy applies to it as to every other
  // program on the host.
  kApply,
};

// The build's choice: kIgnore in the static executable, kApply in the package.
HostTlsConfig BuildTlsConfigPolicy();

// Starts OpenSSL with `policy`, before anything else touches OpenSSL or libcurl (OpenSSL
// would otherwise read its configuration at its first algorithm lookup). Only the first
// call of a process counts; later ones, and the implicit one of the functions below, do
// nothing. Under kApply, a configuration that leaves OpenSSL without a random generator
// (a FIPS-only policy without the FIPS provider) is logged at WARN: every lookup would
// fail, and the run says why.
void InitTlsLibrary(HostTlsConfig policy = BuildTlsConfigPolicy());

// Largest roots file read, and the most read from one hashed directory in all. A system
// bundle holds about 150 roots in about 220 KiB; 4 MiB leaves room for any real bundle
// while bounding the memory and the start-up time a misnamed file (a log, a disk image)
// could cost.
inline constexpr std::size_t kMaxRootsFileBytes = std::size_t{4} << 20;
// Entries of a hashed directory looked at: a distribution's /etc/ssl/certs holds about
// 300 (a link per root and its hash); a directory of logs or mail is cut here.
inline constexpr std::size_t kMaxRootsDirEntries = 4096;

// Where distributions keep the bundle of trusted roots, in the order they are tried:
// Debian, Ubuntu and Alpine; RHEL and Fedora (two names for the same extracted bundle);
// SUSE; Alpine's and the BSDs' name; older RHEL.
inline constexpr const char* kSystemBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/pki/tls/cacert.pem",
};

// The hashed directory (HASH.N names, as c_rehash and update-ca-certificates make them)
// read when none of kSystemBundlePaths gives a certificate.
inline constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// The first of kSystemBundlePaths that is a regular file (symbolic links followed) below
// the directory `root` ("" for the real root), as that path with `root` prefixed; empty
// when there is none. (Which one serves is decided by reading: see ReadTrustedRoots.)
std::string FindSystemBundle(const std::string& root = "");

// Parsed certificates in one shared store.
struct TrustedRoots;

// What one read of the roots found, for the log and for tests.
struct RootsReport {
  std::string systemSource;  // the bundle or directory the system's roots came from; "" none
  int certificates = 0;      // distinct certificates in the store
  int skipped = 0;           // blocks that did not parse, over every file
};

// Reads the system's roots (below `root`, "" for the real root), SSL_CERT_FILE and
// SSL_CERT_DIR as they are now; null when no file gave any certificate. Each call reads
// the files again (a client built for a changed environment).
std::shared_ptr<const TrustedRoots> ReadTrustedRoots(const std::string& root = "",
                                                     RootsReport* report = nullptr);

// ReadTrustedRoots, once per process; later calls do nothing. `main` calls it before any
// task starts; SharedTrustedRoots calls it too, for programs (tests) that did not.
void LoadTrustedRoots();

// The roots read by LoadTrustedRoots; null when no file gave any certificate (a client
// then trusts no certificate at all).
std::shared_ptr<const TrustedRoots> SharedTrustedRoots();

// Makes the roots' shared store the certificate store of an OpenSSL SSL_CTX (the HTTP
// client's hook; the context takes a reference, the store is not copied).
void UseRootsInSSLContext(const TrustedRoots& roots, void* sslCtx);

}  // namespace kestrelix::net
