#include "confine/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pty.h>
#include <resolv.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/http_async.h"
#include "net/runtime.h"
#include "net/tls_roots.h"
#include "support/block_on.h"
#include "support/https_peer.h"
#include "support/temp_dir.h"

namespace kestrelix::confine {
namespace {

bool Opens(const char* path, int flags) {
  const base::UniqueFd fd(::open(path, flags | O_CLOEXEC, 0600));
  return fd.valid();
}

// What the kernel offers decides what a confined run keeps (the tests also run on a
// simulated Linux 3.10: tests/portable/oldkernel.c).
bool KernelOlderThan(int major, int minor) {
  utsname u{};
  int ma = 0;
  int mi = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &ma, &mi) != 2) return false;
  return ma < major || (ma == major && mi < minor);
}
bool HasLandlock() {
  constexpr long kCreateRuleset = 444;  // the same on every architecture
  return syscall(kCreateRuleset, nullptr, 0, 1U /*VERSION*/) > 0;
}

// No capability in any set, but CAP_NET_RAW where the kernel predates 5.7 (binding to an
// interface needs it there).
bool CapabilitiesEmpty() {
  const std::uint64_t kept = KernelOlderThan(5, 7) ? std::uint64_t{1} << CAP_NET_RAW : 0;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const auto set = [&](std::uint32_t __user_cap_data_struct::*field) {
    return std::uint64_t{data[0].*field} | std::uint64_t{data[1].*field} << 32;
  };
  if (set(&__user_cap_data_struct::effective) != kept ||
      set(&__user_cap_data_struct::permitted) != kept ||
      set(&__user_cap_data_struct::inheritable) != 0) {
    return false;
  }
  // Bounded by the kernel's highest capability: PR_CAPBSET_READ fails past it.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && (kept >> cap & 1) == 0) return false;
  }
  return true;
}

struct Check {
  const char* what;
  bool works;  // expected outcome inside the confined process
  std::function<bool()> run;
};

// The child's controlling terminal (its slave side), as a run started from a shell has.
int terminal = -1;

// Forks, confines the child the way a run does, runs every check in it and returns each
// check's outcome as the child saw it, and for each step "step <name>" true unless it
// failed. The child ends with _exit: no exit handlers (the leak checker would need
// ptrace, which the child has given up).
std::map<std::string, bool> RunConfined(const std::vector<Check>& checks,
                                        const std::string& outputDir = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int master = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0 || setsid() < 0 ||
        ioctl(terminal, TIOCSCTTY, 0) != 0) {
      _exit(1);
    }
    // A host that limits processes per user: root is exempt, user 65534 is not.
    rlimit nproc{};
    getrlimit(RLIMIT_NPROC, &nproc);
    nproc.rlim_cur = 1;
    setrlimit(RLIMIT_NPROC, &nproc);
    base::OpenStandardTwins();
    for (const StepOutcome& o : Confine(true, outputDir)) {
      const std::string line =
          std::string(o.status == StepStatus::kFailed ? "0 " : "1 ") + "step " + o.step + "\n";
      (void)base::WriteFully(fds[1], line);
    }
    for (const Check& c : checks) {
      const std::string line = std::string(c.run() ? "1 " : "0 ") + c.what + "\n";
      (void)base::WriteFully(fds[1], line);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  // Bounded by the child, which writes one short line per check and exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, bool> seen;
  std::size_t at = 0;
  for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    seen[out.substr(at + 2, nl - at - 2)] = out[at] == '1';
  }
  return seen;
}

TEST(Confine, AConfinedRunKeepsWhatItNeedsAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the run drops root's user and capabilities";
  testing::TestServer peer;
  // As main does: the roots are read before the process gives up the file system.
  setenv("SSL_CERT_FILE", testing::TestCerts().ca().c_str(), 1);
  net::HttpClient client;
  client.timeout = std::chrono::milliseconds(5000);
  client.roots = net::ReadTrustedRoots();
  unsetenv("SSL_CERT_FILE");
  const std::string url = "https://" + peer.hostport() + "/";

  const std::vector<Check> checks = {
      {"read /etc/shadow", false, [] { return Opens("/etc/shadow", O_RDONLY); }},
      {"list /root", false, [] { return Opens("/root", O_RDONLY | O_DIRECTORY); }},
      // Without Landlock the file system is limited by uid 65534's rights alone.
      {"create a file in /tmp", !HasLandlock(),
       [] {
         const std::string path = "/tmp/kx-confine-" + std::to_string(getpid());
         const bool made = Opens(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
         if (made) unlink(path.c_str());
         return made;
       }},
      {"write /etc/hosts", false, [] { return Opens("/etc/hosts", O_WRONLY); }},
      {"read /proc/self/environ", false, [] { return Opens("/proc/self/environ", O_RDONLY); }},
      {"new user namespace", false, [] { return unshare(CLONE_NEWUSER) == 0; }},
      {"new network namespace", false, [] { return unshare(CLONE_NEWNET) == 0; }},
      {"clone into a new user namespace", false,
       [] {
         const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
         if (child == 0) _exit(0);
         if (child > 0) waitpid(static_cast<pid_t>(child), nullptr, 0);
         return child > 0;
       }},
      {"clone3 answers ENOSYS", true,
       [] { return syscall(SYS_clone3, nullptr, 0) == -1 && errno == ENOSYS; }},
      {"push input into the controlling terminal", false,
       [] {
         const char c = '\n';
         return ioctl(terminal, TIOCSTI, &c) == 0 ||
                syscall(SYS_ioctl, terminal, (1UL << 32) | TIOCSTI, &c) == 0;
       }},
      {"open a socket of a family a run does not use", false,
       [] {
         const base::UniqueFd alg(socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
         const long high = syscall(SYS_socket, (1L << 32) | AF_VSOCK, SOCK_STREAM, 0);
         if (high >= 0) close(static_cast<int>(high));
         return alg.valid() || high >= 0;
       }},
      {"open a netlink socket of another protocol than NETLINK_ROUTE", false,
       [] {
         const base::UniqueFd diag(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
         const long high =
             syscall(SYS_socket, AF_NETLINK, SOCK_RAW, (1L << 32) | NETLINK_SOCK_DIAG);
         if (high >= 0) close(static_cast<int>(high));
         return diag.valid() || high >= 0;
       }},
      {"make the process dumpable again", false,
       [] {
         return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ||
                syscall(SYS_prctl, (1UL << 32) | PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ||
                prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
       }},
      {"start a process (fork, vfork, clone without CLONE_THREAD)", false,
       [] {
         // The child's RLIMIT_NPROC of 1 refuses them too (EAGAIN): only EPERM is the filter.
         bool started = false;
         const auto reap = [&](long child) {
           if (child == 0) _exit(0);
           if (child > 0) waitpid(static_cast<pid_t>(child), nullptr, 0);
           if (child > 0 || errno != EPERM) started = true;
         };
         reap(fork());
#ifdef SYS_vfork
         reap(syscall(SYS_vfork));
#endif
         reap(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
         return started;
       }},
      {"create an anonymous file (memfd_create)", false,
       [] {
         const base::UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "x", 0)));
         return fd.valid();
       }},
      {"list the interfaces (netlink)", true,
       [] {
         // The run's enumeration: an rtnetlink dump of the addresses, its first answer.
         const base::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
         if (!fd.valid()) return false;
         struct {
           nlmsghdr h;
           ifaddrmsg a;
         } req{};
         req.h.nlmsg_len = sizeof req;
         req.h.nlmsg_type = RTM_GETADDR;
         req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
         req.a.ifa_family = AF_UNSPEC;
         char answer[8192];
         return send(fd.get(), &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req) &&
                recv(fd.get(), answer, sizeof answer, 0) > 0;
       }},
      {"take a descriptor of another process", false,
       [] {
         // A bad pidfd is EBADF from the kernel; the filter answers first.
         return !(syscall(SYS_pidfd_getfd, -1, 0, 0) == -1 && errno == EPERM);
       }},
      {"ptrace", false,
       [] {
         return prctl(PR_SET_PTRACER, 0, 0, 0, 0) == 0 &&
                syscall(SYS_ptrace, 0 /*TRACEME*/, 0, 0, 0) == 0;
       }},
      {"capability sets empty", true, CapabilitiesEmpty},
      {"runs as nobody", true,
       [] {
         uid_t r, e, s;
         gid_t rg, eg, sg;
         return getresuid(&r, &e, &s) == 0 && getresgid(&rg, &eg, &sg) == 0 && r == kNobodyID &&
                e == kNobodyID && s == kNobodyID && rg == kNobodyID && eg == kNobodyID &&
                sg == kNobodyID && getgroups(0, nullptr) == 0;
       }},
      {"core dumps off", true, [] { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }},
      {"no new privileges", true, [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }},
      {"start a thread", true,
       [] {
         // No exception may leave the child: it would unwind into the parent's test.
         bool ran = false;
         try {
           std::thread([&] { ran = true; }).join();
         } catch (const std::system_error&) {
           return false;
         }
         return ran;
       }},
      {"resolve localhost", true,
       [] {
         addrinfo* res = nullptr;
         const bool ok = getaddrinfo("localhost", nullptr, nullptr, &res) == 0;
         if (res != nullptr) freeaddrinfo(res);
         return ok;
       }},
      {"read the CA store", true,
       [] { return Opens("/etc/ssl/certs/ca-certificates.crt", O_RDONLY); }},
      {"write /dev/null", true, [] { return Opens("/dev/null", O_WRONLY); }},
      {"bind a UDP socket to an interface", true,
       [] {
         const base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         sockaddr_in any{};
         any.sin_family = AF_INET;
         return fd.valid() && setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0 &&
                bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
       }},
      {"an HTTPS request to the test peer", true,
       [&] {
         auto req = net::NewRequest("GET", url);
         if (req.err) return false;
         const net::Runtime& rt = net::Runtime::Process();
         net::EventLoop& loop = rt.NextLoop();
         const auto r = testing::BlockOn<base::Result<net::HttpResponse>>(loop, [&] {
           return net::FetchOnLoop(rt, loop, client, req.value, base::Context::Background());
         });
         return !r.err && r.value.status != 0;
       }},
      {"execve /bin/true", false,
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execve("/bin/true", argv, environ);
         return false;  // still here: refused (last: a success ends the child)
       }},
  };
  const auto seen = RunConfined(checks);
  for (const char* step :
       {"no_new_privs", "drop_user", "drop_capabilities", "landlock", "seccomp", "leave_root"}) {
    const auto it = seen.find(std::string("step ") + step);
    ASSERT_NE(it, seen.end()) << step << ": not run (the child ended early)";
    EXPECT_TRUE(it->second) << step << " failed";
  }
  for (const Check& c : checks) {
    const auto it = seen.find(c.what);
    ASSERT_NE(it, seen.end()) << c.what << ": no outcome (the child ended early)";
    EXPECT_EQ(it->second, c.works) << c.what;
  }
}

// -output: regular files may be created, written, renamed and removed in the output
// directory, and nothing else; a sibling directory with the same rights stays closed.
TEST(Confine, TheOutputDirectoryAloneIsWritable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the run drops root's user and capabilities";
  char tmpl[] = "/tmp/kx-confine-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  const std::string out = base + "/out";
  const std::string other = base + "/other";
  for (const std::string& d : {out, other}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chown(d.c_str(), 0, kNobodyID), 0);  // the service's way: group 65534 writes
    ASSERT_EQ(chmod(d.c_str(), 0775), 0);          // whatever the umask
  }
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const auto create = [](const std::string& path) {
    const base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd.valid() && write(fd.get(), "x", 1) == 1;
  };
  const std::vector<Check> checks = {
      {"create, write, rename over and remove a file in the output directory", true,
       [&] {
         return create(out + "/.doc.tmp") && create(out + "/doc") &&
                rename((out + "/.doc.tmp").c_str(), (out + "/doc").c_str()) == 0 &&
                unlink((out + "/doc").c_str()) == 0;
       }},
      {"make a directory in the output directory", !HasLandlock(),
       [&] { return mkdir((out + "/d").c_str(), 0755) == 0; }},
      {"create a file in another directory user 65534 may write", !HasLandlock(),
       [&] { return create(other + "/doc"); }},
  };
  const auto seen = RunConfined(checks, out);
  const auto landlock = seen.find("step landlock");
  ASSERT_NE(landlock, seen.end());
  EXPECT_TRUE(landlock->second);
  for (const Check& c : checks) {
    const auto it = seen.find(c.what);
    ASSERT_NE(it, seen.end()) << c.what << ": no outcome (the child ended early)";
    EXPECT_EQ(it->second, c.works) << c.what;
  }
  for (const char* leftover : {"/out/doc", "/out/.doc.tmp", "/out/d", "/other/doc"}) {
    const std::string path = base + leftover;
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
  rmdir(out.c_str());
  rmdir(other.c_str());
  rmdir(base.c_str());
}

// Runs `child` in a forked process and returns its exit status (-1: it did not exit).
int InChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A kept path that cannot be opened (a link loop, a directory the run's user may not
// search) is left out with a skip naming it; the other rules still hold.
TEST(Confine, AKeptPathThatCannotBeOpenedLeavesOutThatPathAlone) {
  if (geteuid() != 0 || !HasLandlock()) GTEST_SKIP() << "needs root and Landlock";
  namespace fs = std::filesystem;
  testing::TempDir dir("landlock");
  fs::permissions(dir.str(), fs::perms(0755));
  const std::string loop = dir.str() + "/loop";
  fs::create_symlink(loop, loop);
  fs::create_directory(dir.str() + "/closed");
  fs::permissions(dir.str() + "/closed", fs::perms(0700));
  const std::string inside = dir.str() + "/closed/file";
  const std::string open = dir.str() + "/open";
  std::ofstream(inside) << "x";
  std::ofstream(open) << "x";
  fs::permissions(open, fs::perms(0644));
  const std::vector<KeptPath> kept = {
      {loop, false, false}, {inside, false, false}, {open, false, false}};
  const int status = InChild([&] {
    int bad = 0;
    int skips = 0;
    for (const StepOutcome& o : Confine(true, kept)) {
      if (o.step != "landlock") continue;
      if (o.status == StepStatus::kFailed) bad |= 1;
      if (o.status == StepStatus::kSkipped) {
        ++skips;
        if (o.error.rfind(loop + ": ", 0) != 0 && o.error.rfind(inside + ": ", 0) != 0) bad |= 2;
      }
    }
    if (skips != 2) bad |= 4;
    if (!Opens(open.c_str(), O_RDONLY)) bad |= 8;     // its rule holds
    if (Opens("/etc/hostname", O_RDONLY)) bad |= 16;  // and the ruleset too
    return bad;
  });
  EXPECT_EQ(status, 0) << "1 failed, 2 skip of another path, 4 not two skips, 8 kept path "
                          "refused, 16 ruleset not applied";
}

// resolv.conf and hosts readable by root alone: the resolver keeps the configuration read
// before leaving root; /etc/hosts, which each lookup opens again, is named at WARN.
TEST(Confine, NameServiceReadableByRootAloneAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir("names");
  const std::string resolv = dir.str() + "/resolv.conf";
  const std::string hosts = dir.str() + "/hosts";
  std::ofstream(resolv) << "nameserver 198.51.100.53\n";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  chmod(resolv.c_str(), 0600);
  chmod(hosts.c_str(), 0600);
  const int status = InChild([&] {
    // This process alone sees the files in place of the host's.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return 64;
    }
    std::vector<std::string> warned;
    base::log::SetSinkForTest([&](std::string_view l) {
      if (l.find("level=WARN") != std::string_view::npos) warned.emplace_back(l);
    });
    (void)Confine(true);
    base::log::SetSinkForTest(nullptr);
    int bad = 0;
    // A thread of its own, as the resolver's pool: a fresh resolver state.
    std::thread([&] {
      struct __res_state st {};
      char ns[INET_ADDRSTRLEN] = "";
      if (res_ninit(&st) != 0 || st.nscount < 1 ||
          inet_ntop(AF_INET, &st.nsaddr_list[0].sin_addr, ns, sizeof ns) == nullptr ||
          std::string(ns) != "198.51.100.53") {
        bad |= 1;
      }
      res_nclose(&st);
    }).join();
    if (Opens("/etc/hosts", O_RDONLY)) bad |= 2;  // it is root's alone indeed
    if (warned.size() != 1 || warned[0].find("path=/etc/hosts") == std::string::npos) bad |= 4;
    return bad;
  });
  EXPECT_EQ(status, 0) << "1 resolver lost resolv.conf, 2 hosts readable, 4 not one WARN for "
                          "/etc/hosts, 64 could not set up the files";
}

// Started as root without CAP_SETUID and CAP_SETGID (a container that drops them): the
// change of user is a skip, but a run still euid 0 is a failure, logged at WARN.
TEST(Confine, StillRootAfterConfiningIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    const unsigned keep = ~((1U << CAP_SETUID) | (1U << CAP_SETGID));
    data[0].effective &= keep;
    data[0].permitted &= keep;
    data[0].inheritable &= keep;
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    StepStatus drop = StepStatus::kApplied;
    StepStatus root = StepStatus::kApplied;
    for (const StepOutcome& o : Confine(true)) {
      if (o.step == "drop_user") drop = o.status;
      if (o.step == "leave_root") root = o.status;
    }
    _exit(drop == StepStatus::kSkipped && root == StepStatus::kFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the skip and the failure, 2: capset failed";
}

// A container that forbids seccomp filters is outside the run's control: a skip, not a
// warning.
TEST(Confine, AContainerForbiddingFiltersIsASkip) {
  const pid_t pid = fork();
  if (pid == 0) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    const bool forbidden =
        ctx != nullptr && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) == 0 &&
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                         SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0 &&
        seccomp_load(ctx) == 0;
    if (!forbidden) _exit(2);
    for (const StepOutcome& o : Confine(true)) {
      if (o.step == "seccomp") _exit(o.status == StepStatus::kSkipped ? 0 : 1);
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a skip, 2: could not forbid, 3: no seccomp step";
}

TEST(Confine, OffForDiagnosisKeepsOnlyTheFirstStep) {
  const pid_t pid = fork();
  if (pid == 0) {
    const auto outcomes = Confine(false);
    const bool ok = outcomes.size() == 1 && outcomes[0].step == "no_new_privs" &&
                    prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 &&
                    prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && Opens("/etc/hostname", O_RDONLY);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestrelix::confine
