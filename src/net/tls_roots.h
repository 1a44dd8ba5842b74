// The certificates the HTTPS client trusts, read once per run before any task starts.
//
// The roots are the system's bundle (the first regular file among kSystemBundlePaths, so
// one binary finds it on the Debian, RHEL, SUSE and Alpine layouts alike) plus, when the
// environment names one, the PEM bundle in SSL_CERT_FILE. These files are all the HTTPS
// client trusts: libcurl is never left to load a CA file or directory of its own, so no CA
// file is read once the process is confined. Each file is read only when it
// is a regular file of at most kMaxRootsFileBytes, opened non-blocking: a FIFO, a device,
// a directory or an oversized file is logged at WARN and left out, and whatever else was
// read still serves. Reading at start-up rather than at the first lookup means a file
// that cannot be read costs the run one log line, never a lookup's time limit.
//
// Thread-safety: LoadTrustedRoots and SharedTrustedRoots may be called from any thread;
// the roots are immutable once read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrelix::net {

// Largest roots file read. A system bundle holds about 150 roots in about 220 KiB; 4 MiB
// leaves room for any real bundle while bounding the memory and the start-up time a
// misnamed file (a log, a disk image) could cost.
inline constexpr std::size_t kMaxRootsFileBytes = std::size_t{4} << 20;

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

// The first of kSystemBundlePaths that is a regular file (symbolic links followed) below
// the directory `root` ("" for the real root), as that path with `root` prefixed; empty
// when there is none.
std::string FindSystemBundle(const std::string& root = "");

// Parsed certificates, shared read-only by every connection (parsing the bundle for each
// handshake would cost more than the handshake).
struct TrustedRoots;

// Reads the system's bundle and SSL_CERT_FILE as they are now; null when no file gave any
// certificate. Each call reads the files again (a client built for a changed environment).
std::shared_ptr<const TrustedRoots> ReadTrustedRoots();

// ReadTrustedRoots, once per process; later calls do nothing. `main` calls it before any
// task starts; SharedTrustedRoots calls it too, for programs (tests) that did not.
void LoadTrustedRoots();

// The roots read by LoadTrustedRoots; null when no file gave any certificate (a client
// then trusts no certificate at all).
std::shared_ptr<const TrustedRoots> SharedTrustedRoots();

// Adds the roots to an OpenSSL SSL_CTX's certificate store (the HTTP client's hook).
void AddRootsToSSLContext(const TrustedRoots& roots, void* sslCtx);

}  // namespace kestrelix::net
