#include "stuncheck/stun_message.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrelix::stuncheck {
namespace {

constexpr std::uint16_t kFamilyIPv4 = 0x0001;  // RFC 5389 section 15.1
constexpr std::uint16_t kFamilyIPv6 = 0x0002;
constexpr std::uint16_t kPortXor = static_cast<std::uint16_t>(kMagicCookie >> 16);

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The 16 bytes an address is XORed with: the magic cookie, then the transaction ID.
std::array<std::uint8_t, 16> XorKey(const TransactionID& id) {
  std::array<std::uint8_t, 16> key{};
  key[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  key[1] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  key[2] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  key[3] = static_cast<std::uint8_t>(kMagicCookie);
  std::memcpy(key.data() + 4, id.data(), id.size());
  return key;
}

}  // namespace

const Attribute* Message::Find(std::uint16_t t) const {
  for (const auto& a : attributes) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

namespace {

// Fills `out` from the kernel's random source: getrandom(2) without waiting for the pool
// (GRND_NONBLOCK: early in a router's boot it may not be ready), or /dev/urandom, which
// never waits, where the pool is not ready or a sandbox or an old kernel refuses the call.
// False when neither gives every byte.
bool KernelRandom(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == size) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

// Last resort when the kernel gives no random bytes (no descriptor left and getrandom
// refused): splitmix64 over the clock, the process and a counter. Unpredictable enough to
// keep replies of earlier exchanges apart; a run never aborts for want of randomness.
void FallbackRandom(std::uint8_t* out, std::size_t size) {
  static std::atomic<std::uint64_t> state{
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32)};
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<std::size_t>(8, size - i));
  }
}

// Random bytes for transaction IDs are drawn from the kernel this many at a time per
// thread: one getrandom(2) per 341 requests instead of one each, on a loop thread that
// sends tens of thousands. Each byte is handed out once and wiped from the pool.
constexpr std::size_t kRandomBatch = 341 * sizeof(TransactionID);

struct RandomPool {
  std::array<std::uint8_t, kRandomBatch> bytes{};
  std::size_t used = kRandomBatch;  // empty until first drawn
};
thread_local RandomPool t_random;

// A forked child must not hand out the bytes its parent will: it starts with an empty
// pool (the forking thread is the child's only one).
void ForgetPoolInChild() { t_random = RandomPool(); }

// `size` (at most kRandomBatch) random bytes to `out`: from this thread's pool, refilled
// from the kernel when short; from FallbackRandom when the kernel gives none.
void DrawRandom(std::uint8_t* out, std::size_t size) {
  static const bool kForkSafe = pthread_atfork(nullptr, nullptr, &ForgetPoolInChild) == 0;
  (void)kForkSafe;
  RandomPool& pool = t_random;
  if (pool.used + size > kRandomBatch) {
    if (!KernelRandom(pool.bytes.data(), kRandomBatch)) {
      FallbackRandom(out, size);
      return;
    }
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, size);
  std::memset(pool.bytes.data() + pool.used, 0, size);
  pool.used += size;
}

}  // namespace

void Message::NewTransactionID() {
  // RFC 5389 section 6: the ID is chosen uniformly at random, so off-path senders cannot
  // guess it (answers are matched to requests by it).
  DrawRandom(transaction_id.data(), transaction_id.size());
  if (raw.size() >= kHeaderSize) {
    std::memcpy(raw.data() + 8, transaction_id.data(), transaction_id.size());
  }
}

Message NewBindingRequest(std::uint32_t change_flags) {
  Message m;
  m.type = kBindingRequest;
  std::vector<EncodedAttribute> attrs;
  if (change_flags != 0) {
    std::vector<std::uint8_t> v;
    Put32(v, change_flags);
    attrs.push_back({kAttrChangeRequest, std::move(v)});
  }
  m.raw = Encode(kBindingRequest, m.transaction_id, attrs);
  if (change_flags != 0) m.attributes.push_back({kAttrChangeRequest, kHeaderSize + 4, 4});
  return m;
}

std::optional<Message> Decode(std::vector<std::uint8_t> datagram) {
  const std::size_t size = datagram.size();
  if (size < kHeaderSize) return std::nullopt;
  const std::uint8_t* b = datagram.data();
  const std::uint32_t cookie = static_cast<std::uint32_t>(Get16(b + 4)) << 16 | Get16(b + 6);
  if (cookie != kMagicCookie) return std::nullopt;
  const std::size_t length = Get16(b + 2);
  if (kHeaderSize + length > size) return std::nullopt;

  Message m;
  m.type = Get16(b);
  std::memcpy(m.transaction_id.data(), b + 8, kTransactionIDSize);
  std::size_t off = kHeaderSize;
  const std::size_t end = kHeaderSize + length;
  while (off < end) {
    if (end - off < 4) return std::nullopt;
    std::uint16_t type = Get16(b + off);
    const std::size_t alen = Get16(b + off + 2);
    if (Padded(alen) > end - off - 4) return std::nullopt;
    if (type == kAttrXorMappedAddressOld) type = kAttrXorMappedAddress;
    m.attributes.push_back({type, off + 4, alen});
    off += 4 + Padded(alen);
  }
  m.raw = std::move(datagram);
  return m;
}

std::string AddressValue::String() const { return base::JoinHostPort(ip.String(), port); }

std::optional<AddressValue> ReadAddress(const Message& m, const Attribute& a, bool xored) {
  const auto v = m.Value(a);
  if (v.size() <= 4) return std::nullopt;
  const std::uint16_t family = Get16(v.data());
  if (family != kFamilyIPv4 && family != kFamilyIPv6) return std::nullopt;
  const std::size_t ip_len = family == kFamilyIPv4 ? 4 : 16;
  const auto addr = v.subspan(4);
  if (xored && addr.size() > ip_len) return std::nullopt;

  std::array<std::uint8_t, 16> bytes{};
  const std::size_t n = addr.size() < ip_len ? addr.size() : ip_len;
  std::memcpy(bytes.data(), addr.data(), n);
  AddressValue out;
  out.port = Get16(v.data() + 2);
  if (xored) {
    const auto key = XorKey(m.transaction_id);
    for (std::size_t i = 0; i < n; ++i) bytes[i] ^= key[i];
    out.port ^= kPortXor;
  }
  out.ip = ip_len == 4 ? base::IP::FromV4Bytes(bytes.data()) : base::IP::FromV6Bytes(bytes.data());
  return out;
}

ParseResult parse(const Message& msg) {
  ParseResult r;
  if (const auto* a = msg.Find(kAttrXorMappedAddress)) r.xorAddr = ReadAddress(msg, *a, true);
  if (const auto* a = msg.Find(kAttrOtherAddress)) r.otherAddr = ReadAddress(msg, *a, false);
  if (const auto* a = msg.Find(kAttrMappedAddress)) r.mappedAddr = ReadAddress(msg, *a, false);
  return r;
}

std::vector<std::uint8_t> Encode(std::uint16_t type, const TransactionID& id,
                                 const std::vector<EncodedAttribute>& attrs) {
  std::vector<std::uint8_t> out;
  std::size_t body = 0;
  for (const auto& a : attrs) body += 4 + Padded(a.value.size());
  out.reserve(kHeaderSize + body);
  Put16(out, type);
  Put16(out, static_cast<std::uint16_t>(body));
  Put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& a : attrs) {
    Put16(out, a.type);
    Put16(out, static_cast<std::uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    out.resize(out.size() + Padded(a.value.size()) - a.value.size(), 0);
  }
  return out;
}

EncodedAttribute AddressAttribute(std::uint16_t type, const base::IP& ip, int port) {
  EncodedAttribute a{type, {}};
  Put16(a.value, ip.Is4() ? kFamilyIPv4 : kFamilyIPv6);
  Put16(a.value, static_cast<std::uint16_t>(port));
  if (ip.Is4()) {
    const auto b = ip.V4Bytes();
    a.value.insert(a.value.end(), b.begin(), b.end());
  } else {
    const auto b = ip.V6Bytes();
    a.value.insert(a.value.end(), b.begin(), b.end());
  }
  return a;
}

EncodedAttribute XorAddressAttribute(std::uint16_t type, const base::IP& ip, int port,
                                     const TransactionID& id) {
  EncodedAttribute a = AddressAttribute(type, ip, port);
  const auto key = XorKey(id);
  a.value[2] ^= static_cast<std::uint8_t>(kPortXor >> 8);
  a.value[3] ^= static_cast<std::uint8_t>(kPortXor);
  for (std::size_t i = 4; i < a.value.size(); ++i) a.value[i] ^= key[i - 4];
  return a;
}

}  // namespace kestrelix::stuncheck
