// Test support: system calls that fail, as a kernel or a container's filter makes them
// fail (a call the kernel predates, a pids limit that refuses new threads).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kestrelix::testing {

// Makes each of `calls` (system call number, errno) fail with its errno on the calling
// thread and the threads it starts from now on (a seccomp filter; threads already running
// keep their calls). Run it in a child process: it cannot be undone. False when the
// filter cannot be installed.
inline bool RefuseCalls(std::initializer_list<std::pair<long, int>> calls) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const auto& [nr, err] : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                              SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Whether this host lets a process install a filter at all (a container may forbid it),
// tried in a child so that the caller stays unfiltered. The child makes two calls and
// exits: the wait for it is bounded.
inline bool FiltersAllowed() {
  const pid_t pid = fork();
  if (pid == 0) {
    sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog prog{1, allow};
    _exit(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0
              ? 0
              : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Thread starts refused as a pids limit refuses them (clone3 and clone fail with EAGAIN).
inline bool RefuseThreads() { return RefuseCalls({{__NR_clone3, EAGAIN}, {__NR_clone, EAGAIN}}); }

}  // namespace kestrelix::testing
