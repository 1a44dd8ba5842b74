#include "confine/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <resolv.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fd.h"
#include "base/log.h"

namespace kestrelix::confine {
namespace {

// Landlock's system calls and ABI (linux/landlock.h). The numbers are the same on every
// architecture; the constants are spelled out because the build host's headers may
// predate the ABI the running kernel offers.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
// The output directory: create the temporary file, write it, rename it over the published
// one (removing that), remove it when the run could not publish; read the directory to
// flush it. No directories, links, devices or sockets.
constexpr std::uint64_t kFsOutputDir =
    kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveFile | kFsMakeReg;
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // EXECUTE .. MAKE_SYM
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t kFsFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4; no port rules: peers use any port
  std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// The calls a run never makes (seccomp step); each fails with EPERM. Names unknown to
// the architecture are left out.
constexpr const char* kDeniedCalls[] = {
    "execve",
    "execveat",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    // What ptrace's access check still allows against another process of user 65534:
    // taking its descriptors, advising on its memory, comparing its resources.
    "pidfd_getfd",
    "process_madvise",
    "kcmp",
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "kexec_load",
    "kexec_file_load",
    "init_module",
    "finit_module",
    "delete_module",
    "bpf",
    "perf_event_open",
    "keyctl",
    "add_key",
    "request_key",
    "userfaultfd",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "unshare",
    "setns",
    "open_by_handle_at",
    "reboot",
    "swapon",
    "swapoff",
    // A run starts no process (its threads are clone with CLONE_THREAD, below) and keeps
    // no code or data in anonymous files.
    "fork",
    "vfork",
    "memfd_create",
};

// clone flags that make a new namespace the process could be root in.
constexpr unsigned long kRefusedCloneFlags[] = {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWNET};
static_assert(AF_UNIX == 1 && AF_INET == 2 && AF_INET6 == 10 && AF_NETLINK == 16 &&
              AF_PACKET == 17);

std::string ErrnoText(int err) { return std::strerror(err); }

StepOutcome Applied(const char* step) { return {step, StepStatus::kApplied, ""}; }
StepOutcome Skipped(const char* step, std::string why) {
  return {step, StepStatus::kSkipped, std::move(why)};
}
StepOutcome Failed(const char* step, std::string why) {
  return {step, StepStatus::kFailed, std::move(why)};
}

// Whether the running kernel is older than major.minor.
bool KernelOlderThan(int major, int minor) {
  utsname u{};
  if (uname(&u) != 0) return false;
  int ma = 0;
  int mi = 0;
  if (std::sscanf(u.release, "%d.%d", &ma, &mi) != 2) return false;
  return ma < major || (ma == major && mi < minor);
}

// Threads of this process, from /proc/self/status; 0 when it cannot be read.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Bounded: the kernel's status file has a few dozen lines.
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Threads the process had before main. The program starts none that early, so these are an
// emulator's own (qemu-user runs a thread of its own inside the emulated process, and
// /proc shows it): no step can bind them, and they are not the program's to report.
const int gThreadsAtStart = ThreadCount();

StepOutcome NoNewPrivileges() {
  ForbidCoreDumps();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    const int err = errno;
    // EINVAL: a kernel older than 3.5.
    return err == EINVAL ? Skipped("no_new_privs", ErrnoText(err))
                         : Failed("no_new_privs", ErrnoText(err));
  }
  return Applied("no_new_privs");
}

StepOutcome DropUser() {
  if (geteuid() != 0) return Skipped("drop_user", "not started as root");
  // Keep the permitted set across the change of user: step 3 needs CAP_SETPCAP to empty
  // the bounding set (and keeps CAP_NET_RAW on old kernels). Step 3 clears the flag.
  prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  // The C library applies each change to every thread of the process.
  const auto outcome = [](const char* call, int err) {
    // EPERM/EINVAL: a user namespace where 65534 is not mapped, or a container that
    // forbids changing user.
    std::string why = std::string(call) + ": " + ErrnoText(err);
    return err == EPERM || err == EINVAL ? Skipped("drop_user", why) : Failed("drop_user", why);
  };
  // Root is exempt from RLIMIT_NPROC; user 65534 is not, and shares its count with every
  // process of that user on the host (other containers' included). Keep the exemption the
  // run started with, as far as the system lets it (without CAP_SYS_RESOURCE only up to
  // the hard limit), or its threads would fail to start.
  rlimit nproc{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_NPROC, &nproc) != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0) {
    nproc.rlim_cur = nproc.rlim_max;
    setrlimit(RLIMIT_NPROC, &nproc);
  }
  // A user namespace may deny setgroups (/proc/self/setgroups "deny") and still map
  // 65534: the groups are then the namespace's business, and the user still changes.
  if (setgroups(0, nullptr) != 0 && errno != EPERM) return outcome("setgroups", errno);
  if (setresgid(kNobodyID, kNobodyID, kNobodyID) != 0) return outcome("setresgid", errno);
  if (setresuid(kNobodyID, kNobodyID, kNobodyID) != 0) return outcome("setresuid", errno);
  // A change of user resets the dumpable flag to fs.suid_dumpable.
  ForbidCoreDumps();
  return Applied("drop_user");
}

bool CapGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool CapSet(std::uint64_t effective, std::uint64_t permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = static_cast<std::uint32_t>(effective >> (32 * i));
    data[i].permitted = static_cast<std::uint32_t>(permitted >> (32 * i));
    data[i].inheritable = 0;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

StepOutcome DropCapabilities() {
  // Before Linux 5.7 binding a socket to an interface needs CAP_NET_RAW.
  const std::uint64_t kept = KernelOlderThan(5, 7) ? (1ULL << CAP_NET_RAW) : 0;
  __user_cap_data_struct now[2]{};
  if (!CapGet(now)) return Failed("drop_capabilities", "capget: " + ErrnoText(errno));
  const std::uint64_t permitted =
      (static_cast<std::uint64_t>(now[1].permitted) << 32) | now[0].permitted;

  std::string bounding_error;
  // Emptying the bounding set needs CAP_SETPCAP in the effective set (a change of user
  // cleared it; the permitted set still has it when the run started as root).
  if ((permitted & (1ULL << CAP_SETPCAP)) != 0 && !CapSet(permitted, permitted)) {
    bounding_error = "capset: " + ErrnoText(errno);
  }
  // Bounded by the kernel's highest capability: PR_CAPBSET_READ fails past it.
  for (int cap = 0; bounding_error.empty() && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if ((kept >> cap) & 1) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      bounding_error = "bounding set: " + ErrnoText(errno);
    }
  }
  // EINVAL: a kernel older than 4.3 has no ambient set.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Failed("drop_capabilities", "ambient set: " + ErrnoText(errno));
  }
  if (!CapSet(kept & permitted, kept & permitted)) {
    return Failed("drop_capabilities", "capset: " + ErrnoText(errno));
  }
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  if (!bounding_error.empty()) {
    // Without CAP_SETPCAP (a run started without it) the bounding set cannot shrink; with
    // no new privileges it can give nothing back either.
    return (permitted & (1ULL << CAP_SETPCAP)) == 0 ? Skipped("drop_capabilities", bounding_error)
                                                    : Failed("drop_capabilities", bounding_error);
  }
  return Applied("drop_capabilities");
}

// Adds the Landlock step's outcomes to `out`: one skip per kept path that cannot be
// opened (a symbolic link loop, a directory on the way the run's user may not search),
// then the step's own outcome. Such a path is left out of the ruleset and the rest still
// holds: the run could not read it as its user anyway. `outputDir`, when not empty, is
// the one directory where regular files may be created, written, renamed and removed.
void RestrictFiles(const std::vector<KeptPath>& kept, const std::string& outputDir,
                   std::vector<StepOutcome>* out) {
  const long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) {
    const int err = errno;
    // ENOSYS: built without Landlock; EOPNOTSUPP: not enabled at boot; EPERM: a container's
    // own system-call filter refuses it (systemd-nspawn 252 does), as the call itself never
    // answers EPERM to a version query.
    out->push_back(err == ENOSYS || err == EOPNOTSUPP || err == EPERM
                       ? Skipped("landlock", ErrnoText(err))
                       : Failed("landlock", ErrnoText(err)));
    return;
  }
  RulesetAttr attr{kFsAbi1, 0, 0};
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  // A kernel reads the part of the attribute it knows and checks the rest is zero.
  const std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 16 : 8;
  const base::UniqueFd ruleset(
      static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset.valid()) {
    out->push_back(Failed("landlock", "create ruleset: " + ErrnoText(errno)));
    return;
  }

  // Bounded by the list of kept paths.
  for (const KeptPath& k : kept) {
    const base::UniqueFd parent(::open(k.path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!parent.valid() || fstat(parent.get(), &st) != 0) {
      if (errno == ENOENT) continue;  // a host without that file needs no rule for it
      out->push_back(Skipped("landlock", k.path + ": " + ErrnoText(errno)));
      continue;
    }
    std::uint64_t access = kFsReadFile;
    if (k.write) access |= kFsWriteFile;
    if (k.execute) access |= kFsExecute;
    if (S_ISDIR(st.st_mode)) {
      access |= kFsReadDir;
    } else {
      access &= kFsFileRights;
    }
    PathBeneathAttr rule{access & attr.handled_access_fs, parent.get()};
    if (syscall(__NR_landlock_add_rule, ruleset.get(), kRulePathBeneath, &rule, 0) != 0) {
      out->push_back(Failed("landlock", k.path + ": " + ErrnoText(errno)));
      return;
    }
  }
  if (!outputDir.empty()) {
    const base::UniqueFd dir(::open(outputDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      out->push_back(Failed("landlock", outputDir + ": " + ErrnoText(errno)));
      return;
    }
    PathBeneathAttr rule{kFsOutputDir & attr.handled_access_fs, dir.get()};
    if (syscall(__NR_landlock_add_rule, ruleset.get(), kRulePathBeneath, &rule, 0) != 0) {
      out->push_back(Failed("landlock", outputDir + ": " + ErrnoText(errno)));
      return;
    }
  }
  if (syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) {
    out->push_back(Failed("landlock", "restrict self: " + ErrnoText(errno)));
    return;
  }
  out->push_back(Applied("landlock"));
}

// Name-service files and how the C library reads them once the run is another user.
// glibc keeps the parsed resolv.conf and nsswitch.conf for as long as a stat(2) of the
// path shows the same file, so reading them once as root serves every later lookup;
// /etc/hosts is opened again by each lookup.
struct NameServiceFile {
  const char* path;
  bool keptByLibrary;
  const char* missed;  // what lookups do without it
};
constexpr NameServiceFile kNameServiceFiles[] = {
    {"/etc/resolv.conf", true, "lookups ask the default nameserver 127.0.0.1"},
    {"/etc/nsswitch.conf", true, "the C library's default sources apply"},
    {"/etc/hosts", false, "names of /etc/hosts are not found"},
};

// While still root: the resolver's configuration and the name-service switch are read
// into the C library's caches (res_init; sethostent loads the hosts sources' setup and
// opens nothing on the network). Returns which files root could see.
std::vector<bool> ReadNameServiceAsRoot() {
  res_init();
  sethostent(0);
  endhostent();
  std::vector<bool> seen;
  for (const NameServiceFile& f : kNameServiceFiles) {
    struct stat st {};
    seen.push_back(::stat(f.path, &st) == 0);
  }
  return seen;
}

// Once the run is user 65534: one WARN for each file root could see that the library
// will not reach any more, with what the run's lookups then miss.
void WarnMissedNameService(const std::vector<bool>& seenAsRoot) {
  for (std::size_t i = 0; i < std::size(kNameServiceFiles); ++i) {
    const NameServiceFile& f = kNameServiceFiles[i];
    if (i >= seenAsRoot.size() || !seenAsRoot[i]) continue;
    struct stat st {};
    const base::UniqueFd fd(f.keptByLibrary ? -1 : ::open(f.path, O_RDONLY | O_CLOEXEC));
    const bool reached = f.keptByLibrary ? ::stat(f.path, &st) == 0 : fd.valid();
    if (reached) continue;
    base::log::Warn("降权后无法读取名称解析配置",
                    {{"path", f.path}, {"error", ErrnoText(errno)}, {"effect", f.missed}});
  }
}

// A comparison of argument `arg` (libseccomp's SCMP_A* macros leave fields to the compiler's
// zeroing, which clang's -Wmissing-field-initializers refuses).
scmp_arg_cmp Arg(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}

StepOutcome FilterCalls() {
  struct Filter {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ~Filter() {
      if (ctx != nullptr) seccomp_release(ctx);
    }
  } filter;
  if (filter.ctx == nullptr) return Failed("seccomp", "seccomp_init failed");
  // A call of another architecture's ABI (i386 through int 0x80, x32) is refused as well
  // rather than ending the process.
  int rc = seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
  // Every thread of the process gets the filter, should one have started before (the
  // other steps bind only the calling thread; Confine reports such threads). A kernel
  // before 3.17 has no seccomp() call and so no TSYNC: libseccomp then installs the filter
  // with prctl(PR_SET_SECCOMP), which binds the calling thread and the threads it starts
  // later, all of the process while only one thread runs.
  if (rc == 0) {
    rc = seccomp_attr_set(filter.ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (rc == -EOPNOTSUPP) rc = 0;
  }
  for (const char* name : kDeniedCalls) {
    if (rc != 0) break;
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
  }
  // clone3 passes its flags in memory the filter cannot read: ENOSYS makes the C library
  // fall back to clone, whose flags it can.
  if (rc == 0) rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const unsigned long flag : kRefusedCloneFlags) {
    if (rc != 0) break;
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                          Arg(0, SCMP_CMP_MASKED_EQ, flag, flag));
  }
  // Input pushed into the controlling terminal (TIOCSTI; TIOCLINUX pastes the selection on
  // a virtual console) would run as the user of the shell that started the run, once the
  // run ends. The kernel reads the request as 32 bits: the upper half must not dodge the rule.
  for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
    if (rc != 0) break;
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                          Arg(1, SCMP_CMP_MASKED_EQ, 0xffffffffULL, request));
  }
  // Sockets of the families a run uses (UNIX for the name service daemons, IPv4, IPv6,
  // netlink for the interface list); any other family would only reach kernel code the
  // run never needs, some of it loaded on demand. Any value with bits above the 32 the
  // kernel reads is at least AF_PACKET as well.
  for (const int family : {AF_UNSPEC, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
    if (rc != 0) break;
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                          Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                          Arg(0, SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_PACKET)));
  }
  // Netlink is for the interface list and the C library's address check (NETLINK_ROUTE);
  // the other protocols reach far more (NETLINK_SOCK_DIAG lists every socket of the
  // namespace, NETLINK_AUDIT, NETLINK_KOBJECT_UEVENT ...). The kernel reads the protocol
  // as 32 bits: any other 64-bit value is refused too.
  if (rc == 0) {
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 2,
                          Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_NETLINK)),
                          Arg(2, SCMP_CMP_NE, static_cast<scmp_datum_t>(NETLINK_ROUTE)));
  }
  // Core dumps stay off: a process made dumpable again could be read by any process of
  // its user (ptrace, /proc/PID/mem). The kernel reads the option as 32 bits.
  if (rc == 0) {
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 2,
                          Arg(0, SCMP_CMP_MASKED_EQ, 0xffffffffULL, PR_SET_DUMPABLE),
                          Arg(1, SCMP_CMP_NE, 0));
  }
  // A new process (clone without CLONE_THREAD, as fork, vfork and posix_spawn make);
  // threads pass. The flags are clone's first argument on x86_64 and aarch64.
  if (rc == 0) {
    rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                          Arg(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  }
  if (rc != 0) return Failed("seccomp", "building the filter: " + ErrnoText(-rc));
  rc = seccomp_load(filter.ctx);
  if (rc != 0) {
    // libseccomp reports any refusal by the kernel as ECANCELED, and its raw code may be
    // overwritten before it is read: ask the kernel. A null program is refused with EFAULT
    // where a filter may be installed; a kernel without filters (EINVAL) or a container's
    // own filter (EPERM, EACCES) answers otherwise.
    const bool offered =
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EFAULT;
    const int err = errno;
    return offered ? Failed("seccomp", "load: " + ErrnoText(-rc))
                   : Skipped("seccomp", ErrnoText(err));
  }
  return Applied("seccomp");
}

}  // namespace

void ForbidCoreDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

const std::vector<KeptPath>& KeptPaths() {
  // The name service (resolv.conf, hosts, nsswitch.conf, host.conf, gai.conf and the NSS
  // modules under /usr), the dynamic loader's cache for those modules, TLS (OpenSSL's
  // configuration under /etc/ssl and /usr/lib/ssl, the CA store), time zones for the log's
  // timestamps, the random device (the fallback of getrandom), /dev/null, and the CPU count
  // the C library reads.
  static const std::vector<KeptPath> paths = {
      {"/etc/resolv.conf", false, false},
      {"/etc/hosts", false, false},
      {"/etc/nsswitch.conf", false, false},
      {"/etc/host.conf", false, false},
      {"/etc/gai.conf", false, false},
      {"/etc/localtime", false, false},
      {"/etc/ld.so.cache", false, false},
      {"/etc/ssl", false, false},
      {"/usr/share/zoneinfo", false, false},
      {"/usr/share/ca-certificates", false, false},
      {"/usr", false, true},
      {"/dev/urandom", false, false},
      {"/dev/null", true, false},
      {"/sys/devices/system/cpu/online", false, false},
  };
  return paths;
}

bool DisabledByEnvironment() {
  const char* v = std::getenv("KESTRELIX_NO_CONFINE");
  return v != nullptr && std::string(v) == "1";
}

std::vector<StepOutcome> Confine(bool full, const std::string& outputDir) {
  return Confine(full, KeptPaths(), outputDir);
}

std::vector<StepOutcome> Confine(bool full, const std::vector<KeptPath>& kept,
                                 const std::string& outputDir) {
  std::vector<StepOutcome> outcomes;
  // Landlock and capabilities bind only the calling thread and its later threads.
  if (const int threads = ThreadCount(); threads > std::max(gThreadsAtStart, 1)) {
    outcomes.push_back(Failed("threads", std::to_string(threads) + " threads already running"));
  } else if (gThreadsAtStart > 1) {
    outcomes.push_back(Skipped(
        "threads", std::to_string(gThreadsAtStart) + " threads before the program started"));
  }
  outcomes.push_back(NoNewPrivileges());
  if (full) {
    const bool root = geteuid() == 0;
    const std::vector<bool> seenAsRoot = root ? ReadNameServiceAsRoot() : std::vector<bool>{};
    outcomes.push_back(DropUser());
    if (root && geteuid() != 0) WarnMissedNameService(seenAsRoot);
    outcomes.push_back(DropCapabilities());
    RestrictFiles(kept, outputDir, &outcomes);
    outcomes.push_back(FilterCalls());
    // Whatever the steps above could do: a run still root has root's power over the host.
    outcomes.push_back(geteuid() == 0 ? Failed("leave_root", "still running as euid 0")
                                      : Applied("leave_root"));
  }
  for (const StepOutcome& o : outcomes) {
    if (o.status == StepStatus::kSkipped) {
      base::log::Debug("进程隔离步骤跳过", {{"step", o.step}, {"error", o.error}});
    } else if (o.status == StepStatus::kFailed) {
      base::log::Warn("进程隔离未完全生效", {{"step", o.step}, {"error", o.error}});
    }
  }
  return outcomes;
}

}  // namespace kestrelix::confine
