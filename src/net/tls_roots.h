// The certificates the HTTPS client trusts, read once per run before any task starts.
//
// The roots are the system's bundle (the file libcurl was built to use) plus, when the
// environment names one, the PEM bundle in SSL_CERT_FILE. Each file is read only when it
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

namespace kestrelix::net {

// Largest roots file read. A system bundle holds about 150 roots in about 220 KiB; 4 MiB
// leaves room for any real bundle while bounding the memory and the start-up time a
// misnamed file (a log, a disk image) could cost.
inline constexpr std::size_t kMaxRootsFileBytes = std::size_t{4} << 20;

// Parsed certificates, shared read-only by every connection (parsing the bundle for each
// handshake would cost more than the handshake).
struct TrustedRoots;

// Reads the system's bundle and SSL_CERT_FILE as they are now; null when no file gave any
// certificate. Each call reads the files again (a client built for a changed environment).
std::shared_ptr<const TrustedRoots> ReadTrustedRoots();

// ReadTrustedRoots, once per process; later calls do nothing. `main` calls it before any
// task starts; SharedTrustedRoots calls it too, for programs (tests) that did not.
void LoadTrustedRoots();

// The roots read by LoadTrustedRoots; null when no file gave any certificate (libcurl then
// uses its built-in defaults, which name no file of the caller's).
std::shared_ptr<const TrustedRoots> SharedTrustedRoots();

// Adds the roots to an OpenSSL SSL_CTX's certificate store (the HTTP client's hook).
void AddRootsToSSLContext(const TrustedRoots& roots, void* sslCtx);

}  // namespace kestrelix::net
