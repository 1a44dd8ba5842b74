// kestrelix: one run = flags -> detection over every interface -> one document on stdout.
#if defined(KESTRELIX_STATIC) && KESTRELIX_STATIC
#include <nss.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/output_file.h"
#include "cli/render.h"
#include "confine/confine.h"
#include "core/executor.h"
#include "model/model.h"
#include "net/fd_budget.h"
#include "net/runtime.h"
#include "net/tls_roots.h"
#include "utils/signals.h"
#include "version.h"

namespace {

using namespace kestrelix;

// The process's exit statuses; main is the only place that ends the process.
enum class ExitStatus : int {
  kOk = 0,         // document rendered (status other than "error"), banner or help
  kRunFailed = 1,  // document rendered with status "error", or it did not reach stdout
  kFlagError = 2,  // the command line could not be parsed
};

// Diagnostics and the banner: a reader that is gone changes nothing about the exit status
// (only the document's delivery does), so a failed write is not acted upon.
void WriteBestEffort(int fd, const std::string& s) { (void)base::WriteFully(fd, s); }

void printVersion() {
  WriteBestEffort(STDOUT_FILENO, std::string(kPluginName) + " v" + kPluginVersion +
                                     "\n网络检测插件 - 整合NAT检测、UPnP发现和IP地理位置查询\n");
}

// One task per interface and per STUN server, all at once: a host with 100+ links needs
// far more than the customary soft limit of 1024 descriptors.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// One WARN when the associations' share of the descriptor budget cannot hold one
// interface's two votes at once (an association per server of both lists): its votes then
// wait for slots and may end with servers never asked ("no descriptor free").
void WarnSmallFdBudget(bool natCheck) {
  if (!natCheck) return;
  const std::size_t needed =
      model::GetDefaultServers("ipv4").size() + model::GetDefaultServers("ipv6").size();
  const std::size_t slots = net::ProcessFdBudget().kind_share();
  if (slots >= needed) return;
  base::log::Warn("文件描述符不足，NAT检测可能不完整",
                  {{"limit", net::ProcessFdLimit()}, {"slots", slots}, {"needed", needed}});
}

// timeout seconds as a nanosecond count, saturated at the signed 64-bit limits.
std::chrono::nanoseconds TimeoutNanos(std::int64_t seconds) {
  std::int64_t ns;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &ns)) {
    ns = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  return std::chrono::nanoseconds(ns);
}

// Whether standard output is the journal's stream (sd-daemon(3): JOURNAL_STREAM names it).
bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  return stream != nullptr && fstat(STDOUT_FILENO, &st) == 0 &&
         base::log::NamesStream(stream, st.st_dev, st.st_ino);
}

[[noreturn]] void Exit(ExitStatus status) {
  // _exit: detached tasks (the signal watcher, STUN exchanges past a vote's bound) may
  // still run; nothing is buffered, every output went out with write(2).
  _exit(static_cast<int>(status));
}

// What the process sets up before it reads its command line; returns which standard
// descriptors were closed when it started.
base::StandardDescriptors PrepareProcess() {
  // First, before anything opens a descriptor: a closed standard descriptor must not be
  // taken by a socket or the signalfd.
  const base::StandardDescriptors closedAtStart = base::HoldStandardDescriptors();
  confine::ForbidCoreDumps();
#if defined(KESTRELIX_STATIC) && KESTRELIX_STATIC
  // Before any name is looked up: host names come from /etc/hosts and DNS, the two
  // services the C library linked in carries itself. The host's nsswitch.conf may name
  // modules (resolve, mdns4_minimal, myhostname) that a static C library would load from
  // the host's own, different C library; entries of other databases are never looked up.
  (void)__nss_configure_lookup("hosts", "files dns");
#endif
  // A reader that closed its end of stdout or stderr must not end the run: the write
  // fails with EPIPE instead, a log line is dropped, the document's loss is reported in
  // the exit status.
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 was set aside before static initialisation (IgnoreStatusQueryEarly, below).
  return closedAtStart;
}

// Until the signal watcher subscribes, a status query must have no effect: its default
// action would end the process with no document. This runs from .preinit_array, before
// any constructor of the executable and, in a dynamic executable, before the shared
// libraries' initialisers: the earliest the program's own code runs (only execve and the
// loader come first). A SIGUSR1 that the caller blocked across execve cannot kill and may
// already be pending; ignoring it would discard it, so it is left alone and answered once
// the watcher subscribes (the mask and the pending signal carry over to the signalfd).
void IgnoreStatusQueryEarly(int, char**, char**) {
  sigset_t blocked;
  if (sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGUSR1) == 1) {
    return;
  }
  signal(SIGUSR1, SIG_IGN);
}

using PreinitFunction = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] PreinitFunction ignoreStatusQueryEarly =
    IgnoreStatusQueryEarly;

// Subscribes to the signals and starts the watcher that answers them for the rest of the
// process's life (it is never joined: Exit ends the process).
void StartSignalWatcher(const base::ContextPtr& ctx) {
  if (auto queue = utils::SetupSignals()) {
    std::string why;
    auto watcher = base::StartThread(
        [queue, ctx] {
          const auto output = [](const utils::ProbeResult& r, const std::string& format) {
            // A status document is best effort: the run goes on without a reader.
            (void)cli::outputResult(r, format);
          };
          for (;;) {
            utils::HandleSignal(
                queue->Take(), [&ctx] { ctx->Cancel(); }, output, kPluginName, kPluginVersion);
          }
        },
        &why);
    if (watcher) {
      watcher->detach();
    } else {
      // No watcher to take the queue: the run goes on, and the stop signals end it by
      // their default action rather than being swallowed.
      utils::ReleaseSignals();
      base::log::Error("启动信号处理失败", {{"error", why}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const base::StandardDescriptors closedAtStart = PrepareProcess();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = cli::ParseFlags(argc > 0 ? argv[0] : kPluginName, args);
  switch (parsed.outcome) {
    case cli::ParseOutcome::kHelp:
      WriteBestEffort(STDERR_FILENO, parsed.diagnostics);
      Exit(ExitStatus::kOk);
    case cli::ParseOutcome::kError:
      WriteBestEffort(STDERR_FILENO, parsed.diagnostics);
      Exit(ExitStatus::kFlagError);
    case cli::ParseOutcome::kOk:
      break;
  }
  const cli::Options& opts = parsed.options;
  if (opts.version) {
    printVersion();
    Exit(ExitStatus::kOk);
  }

  RaiseFileLimit();
  base::log::Setup(base::log::ParseLevel(opts.logLevel));
  // OpenSSL first, before anything touches it or libcurl: whether the host's openssl.cnf
  // applies is decided here, once.
  net::InitTlsLibrary();
  cli::EndDocumentsWithLineFeed(StdoutIsJournal());
  net::LoadTrustedRoots();  // before any task: a lookup never waits on a roots file
  // The last start-up steps that need /proc (the descriptor budget counts the descriptors
  // open in /proc/self/fd, the standard streams' twins included); then the process gives
  // up what a run does not need, before its first thread (the signal watcher, the
  // interface tasks) starts.
  base::OpenStandardTwins();
  (void)net::ProcessFdBudget();  // sized here in every run, NAT check or not
  WarnSmallFdBudget(!opts.noNATCheck);
  const bool toFile = !opts.output.empty();
  (void)confine::Confine(!confine::DisabledByEnvironment(),
                         toFile ? cli::OutputFile::DirectoryOf(opts.output) : std::string());
  // With -output the file is made now, as the user the run continues as: a directory it
  // cannot write ends the run at once rather than after the whole detection.
  cli::OutputFile outputFile;
  if (toFile) {
    if (const base::Error err = outputFile.Open(opts.output)) {
      base::log::Error("写入结果文件失败", {{"error", err}});
      base::log::ReportDropped();
      Exit(ExitStatus::kRunFailed);
    }
  }
  const auto ctx = base::Context::WithTimeout(TimeoutNanos(opts.timeout));

  StartSignalWatcher(ctx);
  // The Runtime's loops start only now, so that they inherit the signal mask: a stop
  // signal taken by one of them would end the run without a document.
  const auto executor =
      core::NewExecutorWithPluginInfo(net::Runtime::Process(), !opts.noNATCheck, !opts.noUPnP,
                                      !opts.noGeoLocation, {kPluginName, kPluginVersion});

  const core::DetectResult doc = executor.Execute(ctx);
  bool delivered = false;
  if (toFile) {
    // Standard output carries only status documents then; the final one goes to the file.
    const base::Error err = outputFile.Publish(cli::RenderDocument(doc, opts.outputFormat));
    if (err) base::log::Error("写入结果文件失败", {{"error", err}});
    delivered = !err;
  } else {
    delivered = cli::outputResult(doc, opts.outputFormat) && !closedAtStart.stdoutClosed;
  }
  base::log::ReportDropped();
  // The caller learns whether it has the document: a document that did not reach it
  // (stdout closed at start, a failed write, a file that could not be published) ends with
  // 1 whatever the document says.
  if (doc.Status == "error" || !delivered) Exit(ExitStatus::kRunFailed);
  ctx->Cancel();
  Exit(ExitStatus::kOk);
}
