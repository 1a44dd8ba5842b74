/* How soon after start a status query (SIGUSR1) stops killing a program.
 *
 *   sigusr1_window [-n RUNS] [-d MS,MS,...] [-g GRACE_MS] [-b] -- PROGRAM [ARG...]
 *
 * For each delay (default 0,1,2,5,10,20,50 ms) starts PROGRAM RUNS times (default 20): fork,
 * execve, and SIGUSR1 to the child that many milliseconds after its execve succeeded (the
 * parent learns that from a close-on-exec pipe closing, so the fork and the launcher's own
 * scheduling do not count). It then waits up to GRACE_MS (default 500) for the child to die
 * or to write a status document ("status":"running") on standard output, and ends it with
 * SIGKILL (it is our own child, by PID). PROGRAM should run longer than the longest delay
 * plus the grace; a child that ended before its signal is counted apart.
 * Prints one line per delay: runs killed by the signal, runs that answered with a status
 * document, runs that had ended before the signal.
 * With -b the child blocks SIGUSR1 across execve, as an agent that wants no window does.
 * The child's standard input and error are /dev/null. Exit status 0, or 2 on a usage or
 * system error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxDelays = 32, kKeepBytes = 1 << 16 };
enum { kKilled = 1, kAnswered = 2, kGone = 4 };

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* One run: -1 on a system error, else a combination of kKilled, kAnswered, kGone. */
static int run_once(char** argv, long delay_ms, long grace_ms, int block) {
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
  int status, result = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    close(out_pipe[0]);
    return kGone;
  }
  kill(pid, SIGUSR1);
  /* Reads until a status document shows, the child closes its output, or the grace ends:
   * bounded by grace_ms and by kKeepBytes kept. */
  static char buf[kKeepBytes + 1];
  size_t kept = 0;
  buf[0] = '\0';
  for (long end = now_ms() + grace_ms, left; (left = end - now_ms()) > 0;) {
    struct pollfd p = {out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) continue;
    ssize_t n = read(out_pipe[0], buf + kept, kKeepBytes - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept += (size_t)n;
    buf[kept] = '\0';
    if (strstr(buf, "\"status\":\"running\"") || kept == kKeepBytes) break;
  }
  if (strstr(buf, "\"status\":\"running\"")) result |= kAnswered;
  kill(pid, SIGKILL); /* our own child; harmless when it has already ended */
  close(out_pipe[0]);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) result |= kKilled;
  return result;
}

int main(int argc, char** argv) {
  long delays[kMaxDelays] = {0, 1, 2, 5, 10, 20, 50};
  long grace_ms = 500;
  int ndelays = 7, runs = 20, block = 0, opt;
  while ((opt = getopt(argc, argv, "+n:d:g:b")) != -1) {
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
      case 'g':
        grace_ms = atol(optarg);
        break;
      case 'b':
        block = 1;
        break;
      default:
        goto usage;
    }
  }
  if (optind >= argc || runs <= 0 || grace_ms <= 0) goto usage;
  printf("# %s, %d runs per delay, SIGUSR1 %s across execve\n", argv[optind], runs,
         block ? "blocked" : "not blocked");
  printf("%8s %8s %8s %8s\n", "delay_ms", "killed", "answered", "ended");
  for (int d = 0; d < ndelays; d++) {
    int killed = 0, answered = 0, gone = 0;
    for (int r = 0; r < runs; r++) {
      int res = run_once(argv + optind, delays[d], grace_ms, block);
      if (res < 0) {
        perror("sigusr1_window");
        return 2;
      }
      killed += !!(res & kKilled);
      answered += !!(res & kAnswered);
      gone += !!(res & kGone);
    }
    printf("%8ld %5d/%-2d %5d/%-2d %5d/%-2d\n", delays[d], killed, runs, answered, runs, gone,
           runs);
    fflush(stdout);
  }
  return 0;
usage:
  fprintf(stderr, "usage: %s [-n RUNS] [-d MS,MS,...] [-g GRACE_MS] [-b] -- PROGRAM [ARG...]\n",
          argv[0]);
  return 2;
}
