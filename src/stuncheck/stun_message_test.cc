/*
 * Tests the STUN codec at the byte level: building requests, stamping transaction IDs, rejecting
 * malformed datagrams and reading address attributes. Small helpers encode messages around one
 * fixed transaction ID, so a test can hand-build a datagram, pass it to Decode and compare what
 * comes back. The rejection and address tests are tables of named cases, and the name is printed
 * on failure. The test of ID generation under a blocked system call runs in a forked child and
 * reports through its exit status.
 */
#include "stuncheck/stun_message.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kestrelix::stuncheck {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared by Msg and the XOR attribute builders: an IPv6 XOR address is masked with the transaction
// ID, so an attribute built with another ID than its message would decode to a different address.
const TransactionID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
base::IP IP(const char* text) { return *base::IP::Parse(text); }

Bytes Msg(std::uint16_t type, const std::vector<EncodedAttribute>& attrs) {
  return Encode(type, kID, attrs);
}

EncodedAttribute Raw(std::uint16_t type, Bytes value) { return {type, std::move(value)}; }

// An absent address becomes "-", so the tables can expect absence and a value with the same string
// comparison.
std::string Text(const std::optional<AddressValue>& a) { return a ? a->String() : "-"; }

TEST(StunMessageTest, RequestsOnTheWire) {
  Message plain = NewBindingRequest();
  ASSERT_EQ(plain.raw.size(), 20u);
  // Type 0x0001, length 0 because there are no attributes, then the magic cookie 0x2112A442, all
  // in network byte order.
  EXPECT_EQ(Bytes(plain.raw.begin(), plain.raw.begin() + 8),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));

  for (auto [flags, last] :
       {std::pair{kChangeIP | kChangePort, 0x06}, std::pair{kChangePort, 0x02}}) {
    Message m = NewBindingRequest(flags);
    // The 20-byte header, a 4-byte attribute header and a 4-byte flags value.
    ASSERT_EQ(m.raw.size(), 28u);
    EXPECT_EQ(m.raw[3], 8);  // message length
    EXPECT_EQ(Bytes(m.raw.begin() + 20, m.raw.end()),
              (Bytes{0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(last)}));
  }

  // Every send gets a fresh transaction ID, written into the encoded bytes.
  Message m = NewBindingRequest();
  m.NewTransactionID();
  // This message has no attributes, so everything from byte 8 to the end is the 12-byte ID. It is
  // copied because the next stamping rewrites the buffer in place.
  const Bytes first(m.raw.begin() + 8, m.raw.end());
  EXPECT_EQ(first, Bytes(m.transaction_id.begin(), m.transaction_id.end()));
  m.NewTransactionID();
  EXPECT_NE(first, Bytes(m.raw.begin() + 8, m.raw.end()));
  auto decoded = Decode(m.raw);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, kBindingRequest);
  EXPECT_EQ(decoded->transaction_id, m.transaction_id);
}

TEST(StunMessageTest, TransactionIDsWithoutGetrandom) {
  // A sandbox that refuses getrandom(2) (seccomp returning EPERM) must not end the run:
  // IDs still come, and differ. Run in a child so the filter stays there.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number and compares it: a match falls through to the EPERM return,
    // anything else skips one instruction to the allow return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without this flag an unprivileged process may not install a filter. Exit status 3 marks a
    // failed setup, distinct from 1 for wrong IDs, and _exit keeps the child from running the exit
    // handlers inherited from the test process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(3);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(3);
    auto a = NewBindingRequest(0);
    auto b = NewBindingRequest(0);
    a.NewTransactionID();
    b.NewTransactionID();
    // The ID must also be in the encoded bytes, not just in the field, since the encoded bytes are
    // what gets sent.
    const bool onWire =
        std::equal(a.transaction_id.begin(), a.transaction_id.end(), a.raw.begin() + 8);
    _exit(onWire && a.transaction_id != b.transaction_id ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status below has a meaning only if the child exited by itself.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StunMessageTest, DecodeRejectsWhatIsNotStun) {
  Bytes ok = Msg(kBindingSuccess, {Raw(0x8022, {'a', 'b', 'c'})});  // 20 + 8 bytes
  // The unmodified message must decode, otherwise the rejections of its altered copies would prove
  // nothing.
  ASSERT_TRUE(Decode(ok));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // One byte short of a full header.
  Bytes short_msg(ok.begin(), ok.begin() + 19);
  Bytes cookie = ok;
  cookie[4] ^= 0xff;
  Bytes beyond = ok;
  beyond[3] = 12;  // declares 12 attribute bytes, 8 present
  Bytes odd_length = ok;
  odd_length[3] = 7;  // attribute room (4 + 4) overruns the declared 7
  Bytes half_header = Msg(kBindingSuccess, {});
  // The declared length matches the two bytes appended next, so the datagram's size is consistent
  // and only the incomplete 4-byte attribute header is wrong.
  half_header[3] = 2;
  half_header.insert(half_header.end(), {0x00, 0x20});
  Bytes room = Msg(kBindingSuccess, {Raw(0x0020, {1, 2, 3, 4, 5})});  // value 5, room 8
  // Declared length and datagram are both cut to 9 attribute bytes, so they agree with each other.
  // The value itself fits, but its padded room of 4 + 8 = 12 does not.
  room[3] = 4 + 5;
  room.resize(20 + 9);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"19 bytes", short_msg},
      {"wrong cookie", cookie},
      {"length beyond datagram", beyond},
      {"length not filled by attributes", odd_length},
      {"half an attribute header", half_header},
      {"padding beyond length", room},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.name;

  // Bytes after the declared length are ignored; any class and method decode.
  Bytes trailing = Msg(kBindingError, {});
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe});
  auto m = Decode(trailing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kBindingError);
  EXPECT_TRUE(m->attributes.empty());
}

TEST(StunMessageTest, ParseAddressAttributes) {
  const auto v4 = IP("198.51.100.7");
  const auto v6 = IP("2001:db8::5");
  struct Case {
    const char* name;
    std::vector<EncodedAttribute> attrs;
    std::string xor_addr, other, mapped;
  };
  const std::vector<Case> cases = {
      {"all three, IPv4",
       {XorAddressAttribute(kAttrXorMappedAddress, v4, 40000, kID),
        AddressAttribute(kAttrOtherAddress, IP("203.0.113.9"), 3479),
        AddressAttribute(kAttrMappedAddress, IP("10.0.0.1"), 1)},
       "198.51.100.7:40000",
       "203.0.113.9:3479",
       "10.0.0.1:1"},
      {"IPv6 XOR uses the transaction ID",
       {XorAddressAttribute(kAttrXorMappedAddress, v6, 5, kID),
        AddressAttribute(kAttrOtherAddress, IP("2001:db8::9"), 3479)},
       "[2001:db8::5]:5",
       "[2001:db8::9]:3479",
       "-"},
      {"IPv4-mapped IPv6 prints dotted",
       {AddressAttribute(kAttrMappedAddress, IP("::ffff:198.51.100.1"), 9)},
       "-",
       "-",
       "198.51.100.1:9"},
      {"0x8020 read as XOR-MAPPED-ADDRESS",
       {XorAddressAttribute(kAttrXorMappedAddressOld, v4, 1234, kID)},
       "198.51.100.7:1234",
       "-",
       "-"},
      {"first occurrence counts",
       {XorAddressAttribute(kAttrXorMappedAddressOld, v4, 1, kID),
        XorAddressAttribute(kAttrXorMappedAddress, IP("203.0.113.1"), 2, kID)},
       "198.51.100.7:1",
       "-",
       "-"},
      {"an unreadable first occurrence hides a good second one",
       {Raw(kAttrMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}),
        AddressAttribute(kAttrMappedAddress, v4, 1)},
       "-",
       "-",
       "-"},
      {"family word other than 1 and 2",
       {Raw(kAttrOtherAddress, {1, 1, 0, 1, 1, 2, 3, 4}),
        Raw(kAttrMappedAddress, {0, 0, 0, 1, 1, 2, 3, 4})},
       "-",
       "-",
       "-"},
      {"values of 4 bytes or fewer",
       {Raw(kAttrMappedAddress, {0, 1, 0, 1}), Raw(kAttrOtherAddress, {0})},
       "-",
       "-",
       "-"},
      {"short address padded with zeros",
       {Raw(kAttrMappedAddress, {0, 1, 0, 80, 10})},
       "-",
       "-",
       "10.0.0.0:80"},
      {"long MAPPED address cut to the family",
       {Raw(kAttrMappedAddress, {0, 1, 0, 80, 10, 1, 2, 3, 9, 9, 9, 9})},
       "-",
       "-",
       "10.1.2.3:80"},
      {"long XOR address unreadable",
       {Raw(kAttrXorMappedAddress, {0, 1, 0, 80, 10, 1, 2, 3, 9, 9, 9, 9})},
       "-",
       "-",
       "-"},
      {"unknown attributes skipped",
       {Raw(0x0006, {'u', 's', 'e', 'r', '!'}), Raw(0x8028, {0, 0, 0, 0}),
        AddressAttribute(kAttrMappedAddress, v4, 7)},
       "-",
       "-",
       "198.51.100.7:7"},
  };
  for (const auto& c : cases) {
    // Success and error responses must yield the same addresses.
    for (std::uint16_t type : {kBindingSuccess, kBindingError}) {
      auto m = Decode(Msg(type, c.attrs));
      ASSERT_TRUE(m) << c.name;
      const auto p = parse(*m);
      EXPECT_EQ(Text(p.xorAddr), c.xor_addr) << c.name;
      EXPECT_EQ(Text(p.otherAddr), c.other) << c.name;
      EXPECT_EQ(Text(p.mappedAddr), c.mapped) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrelix::stuncheck
