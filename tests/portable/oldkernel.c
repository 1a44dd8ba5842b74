// Runs a program as if on Linux 3.10: uname reports a 2.6 kernel (personality UNAME26) and
// every system call added after 3.10 fails with ENOSYS, as it would there.
//   oldkernel PROGRAM [ARG...]
// The filter is inherited across exec and by every thread and child; no_new_privs lets an
// unprivileged caller install it and keeps the program from gaining privileges.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#define KX_ARCH AUDIT_ARCH_X86_64
#define KX_LAST_CALL 313 /* finit_module, the last call of Linux 3.10 */
#elif defined(__aarch64__)
#define KX_ARCH AUDIT_ARCH_AARCH64
#define KX_LAST_CALL 273 /* finit_module, the last call of Linux 3.10 */
#else
#error "no table of Linux 3.10's calls for this architecture"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const int current = personality(0xffffffff);
  if (current == -1 || personality((unsigned long)current | UNAME26) == -1) {
    fprintf(stderr, "oldkernel: personality: %s\n", strerror(errno));
    return 1;
  }
  // Calls of another ABI (i386 on x86_64) pass: the program makes none.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KX_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, KX_LAST_CALL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    fprintf(stderr, "oldkernel: seccomp: %s\n", strerror(errno));
    return 1;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "oldkernel: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
