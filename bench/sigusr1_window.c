/* How soon after start a status query (SIGUSR1) stops killing a program.
 *
 *   sigusr1_window [-n RUNS] [-d MS,MS,...] [-b] -- PROGRAM [ARG...]
 *
 * For each delay (default 0,1,2,5,10,20,50 ms) starts PROGRAM RUNS times (default 20): fork,
 * execve, and SIGUSR1 to the child that many milliseconds after its execve succeeded (the
 * parent learns that from a close-on-exec pipe closing, so the fork and the launcher's own
 * scheduling do not count). Prints one line per delay: the delay, how many runs the signal
 * killed, and how many wrote a status document ("status":"running") on standard output.
 * With -b the child blocks SIGUSR1 across execve, as an agent that wants no window does.
 * The child's standard input and error are /dev/null; PROGRAM must end on its own.
 * Exit status 0, or 2 on a usage or system error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxDelays = 32, kKeepBytes = 1 << 16 };

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* One run: returns -1 on a system error, else bit 0 = killed by SIGUSR1, bit 1 = a status
 * document came out. */
static int run_once(char** argv, long delay_ms, int block) {
  int exec_pipe[2], out_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t set;
    sigemptyset(&set);
    if (block) sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_SETMASK, &set, NULL);
    signal(SIGUSR1, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(exec_pipe[1]);
  close(out_pipe[1]);
  char c;
  /* Ends when the child's execve closes the pipe (or the child dies). */
  while (read(exec_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (delay_ms > 0) sleep_ms(delay_ms);
  kill(pid, SIGUSR1);
  /* Keeps at most kKeepBytes of the child's output; the read ends with the child. */
  static char buf[kKeepBytes + 1];
  size_t kept = 0;
  for (;;) {
    ssize_t n = read(out_pipe[0], buf + kept, kept < kKeepBytes ? kKeepBytes - kept : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && kept == kKeepBytes) {
        char sink[4096];
        while (read(out_pipe[0], sink, sizeof sink) > 0) {
        }
      }
      break;
    }
    kept += (size_t)n;
  }
  close(out_pipe[0]);
  buf[kept] = '\0';
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  int killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1;
  int answered = strstr(buf, "\"status\":\"running\"") != NULL;
  return killed | (answered << 1);
}

int main(int argc, char** argv) {
  long delays[kMaxDelays] = {0, 1, 2, 5, 10, 20, 50};
  int ndelays = 7, runs = 20, block = 0, opt;
  while ((opt = getopt(argc, argv, "+n:d:b")) != -1) {
    switch (opt) {
      case 'n':
        runs = atoi(optarg);
        break;
      case 'd': {
        ndelays = 0;
        for (char* tok = strtok(optarg, ","); tok && ndelays < kMaxDelays;
             tok = strtok(NULL, ","))
          delays[ndelays++] = atol(tok);
        break;
      }
      case 'b':
        block = 1;
        break;
      default:
        goto usage;
    }
  }
  if (optind >= argc || runs <= 0) goto usage;
  printf("# %s, %d runs per delay, SIGUSR1 %s across execve\n", argv[optind], runs,
         block ? "blocked" : "not blocked");
  printf("%8s %8s %8s\n", "delay_ms", "killed", "answered");
  for (int d = 0; d < ndelays; d++) {
    int killed = 0, answered = 0;
    for (int r = 0; r < runs; r++) {
      int res = run_once(argv + optind, delays[d], block);
      if (res < 0) {
        perror("sigusr1_window");
        return 2;
      }
      killed += res & 1;
      answered += (res >> 1) & 1;
    }
    printf("%8ld %5d/%-2d %5d/%-2d\n", delays[d], killed, runs, answered, runs);
    fflush(stdout);
  }
  return 0;
usage:
  fprintf(stderr, "usage: %s [-n RUNS] [-d MS,MS,...] [-b] -- PROGRAM [ARG...]\n", argv[0]);
  return 2;
}
