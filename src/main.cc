// kestrelix: one run = flags -> detection over every interface -> one document on stdout.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "core/executor.h"
#include "net/tls_roots.h"
#include "utils/signals.h"

namespace {

using namespace kestrelix;

constexpr const char* kPluginName = "kestrelix";
constexpr const char* kPluginVersion = "1.0.9";

// The process's exit statuses; main is the only place that ends the process.
enum class ExitStatus : int {
  kOk = 0,          // document rendered (status other than "error"), banner or help
  kRunFailed = 1,   // document rendered with status "error"
  kFlagError = 2,   // the command line could not be parsed
};

void WriteAll(int fd, const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printVersion() {
  WriteAll(STDOUT_FILENO, std::string(kPluginName) + " v" + kPluginVersion +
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

// timeout seconds as a nanosecond count, saturated at the signed 64-bit limits.
std::chrono::nanoseconds TimeoutNanos(std::int64_t seconds) {
  std::int64_t ns;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &ns)) {
    ns = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  return std::chrono::nanoseconds(ns);
}

[[noreturn]] void Exit(ExitStatus status) {
  // _exit: detached tasks (the signal watcher, STUN exchanges past a vote's bound) may
  // still run; nothing is buffered, every output went out with write(2).
  _exit(static_cast<int>(status));
}

}  // namespace

int main(int argc, char** argv) {
  // Until the subscription, a status query has no effect (its default would end us).
  signal(SIGUSR1, SIG_IGN);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = cli::ParseFlags(argc > 0 ? argv[0] : kPluginName, args);
  switch (parsed.outcome) {
    case cli::ParseOutcome::kHelp:
      WriteAll(STDERR_FILENO, parsed.diagnostics);
      Exit(ExitStatus::kOk);
    case cli::ParseOutcome::kError:
      WriteAll(STDERR_FILENO, parsed.diagnostics);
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
  net::LoadTrustedRoots();  // before any task: a lookup never waits on a roots file
  const auto executor = core::NewExecutorWithPluginInfo(
      !opts.noNATCheck, !opts.noUPnP, !opts.noGeoLocation, {kPluginName, kPluginVersion});
  const auto ctx = base::Context::WithTimeout(TimeoutNanos(opts.timeout));

  if (auto queue = utils::SetupSignals()) {
    std::thread([queue, ctx] {
      const auto output = [](const utils::ProbeResult& r, const std::string& format) {
        cli::outputResult(r, format);
      };
      for (;;) {
        utils::HandleSignal(queue->Take(), [&ctx] { ctx->Cancel(); }, output, kPluginName,
                            kPluginVersion);
      }
    }).detach();
  }

  const core::DetectResult doc = executor.Execute(ctx);
  cli::outputResult(doc, opts.outputFormat);
  if (doc.Status == "error") Exit(ExitStatus::kRunFailed);
  ctx->Cancel();
  Exit(ExitStatus::kOk);
}
