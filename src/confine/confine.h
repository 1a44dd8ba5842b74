// What the process gives up once it has started: a run parses what any LAN device, STUN
// server or lookup service sends, and needs none of root's power to do it. It writes no
// file but its output file (-output), starts no program, and binds fresh sockets to interfaces
// (SO_BINDTODEVICE needs no capability for that since Linux 5.7).
//
// Confine runs these steps, in this order:
//   1. no new privileges; no core dumps (PR_SET_DUMPABLE 0, RLIMIT_CORE 0);
//   2. started as root: uid and gid 65534, no supplementary groups; before that the C
//      library reads resolv.conf and nsswitch.conf into its caches, so lookups keep them
//      when only root may read them; a name-service file the run's user then cannot reach
//      is logged at WARN "降权后无法读取名称解析配置" with what lookups miss;
//   3. every capability dropped from the effective, permitted, inheritable, ambient and
//      bounding sets (before Linux 5.7 CAP_NET_RAW alone stays, for SO_BINDTODEVICE);
//   4. Landlock, where the kernel has it: the file system read-only and only the files
//      the resolver, TLS, time zones and the C library read (KeptPaths), no file created
//      anywhere but in the output directory (-output), where regular files may be created,
//      written, renamed and removed; abstract UNIX sockets and signals scoped to the process (ABI
//      6);
//   5. seccomp: the calls a run never makes (exec, ptrace, mount, modules, bpf, new
//      namespaces, new processes, memfd_create, netlink but NETLINK_ROUTE, making the
//      process dumpable again, ...) fail with EPERM, clone3 with ENOSYS (so the C library
//      falls back to clone, whose flags the filter can see);
//   6. "leave_root": fails when the process is still euid 0 after them (a container that
//      took CAP_SETUID away), so that a run with root's power says so at WARN.
// With `full` false (KESTRELIX_NO_CONFINE=1) only step 1 runs.
//
// A step that cannot run for a reason outside the program's control (an old kernel, a
// container that already forbids it, qemu-user, which offers no seccomp and runs a thread
// of its own in the process) is logged at DEBUG "进程隔离步骤跳过"; any other
// failure is a WARN "进程隔离未完全生效". The run goes on either way.
//
// Landlock and capabilities bind the calling thread and the threads it creates later:
// call Confine before any thread starts, once the files the run reads at start (CA
// roots) are loaded and the standard descriptors' twins are open (/proc is not kept).
#pragma once

#include <string>
#include <vector>

namespace kestrelix::confine {

// The user and group a root run continues as ("nobody" on Debian).
inline constexpr unsigned kNobodyID = 65534;

enum class StepStatus { kApplied, kSkipped, kFailed };

struct StepOutcome {
  std::string step;  // "no_new_privs", "drop_user", "drop_capabilities", "landlock", ...
  StepStatus status;
  std::string error;  // why it was skipped or failed; empty when applied
};

// A path kept readable (and more) under Landlock. A missing path is left out; one that
// cannot be opened (a symbolic link loop, a directory on the way the run's user may not
// search) is left out too, with a skip of the "landlock" step naming it, and the rest of
// the ruleset holds.
struct KeptPath {
  std::string path;
  bool write;    // also written (/dev/null)
  bool execute;  // also mapped and run (shared libraries, NSS modules)
};

// The paths a run may open after Confine; everything else is refused.
const std::vector<KeptPath>& KeptPaths();

// PR_SET_DUMPABLE 0 and RLIMIT_CORE 0: the run holds an access token in memory; keep it
// out of core files and out of reach of same-user debuggers reading /proc/PID/mem.
void ForbidCoreDumps();

// True when KESTRELIX_NO_CONFINE is "1".
bool DisabledByEnvironment();

// Runs the steps (all, or step 1 alone when !full), logs what did not take effect, and
// returns every step's outcome in order. `outputDir`, when not empty, is the one directory
// the run may write files in (it must exist; a path that cannot be opened fails Landlock).
std::vector<StepOutcome> Confine(bool full, const std::string& outputDir = {});

// Confine with another list of kept paths (tests).
std::vector<StepOutcome> Confine(bool full, const std::vector<KeptPath>& kept,
                                 const std::string& outputDir = {});

}  // namespace kestrelix::confine
