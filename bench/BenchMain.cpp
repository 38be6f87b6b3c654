// orutransport-bench: throughput, round trip and session memory of the transports, beside a
// raw-TCP baseline measured the same way.
//
//   orutransport-bench thr --transport socket|com|loopback|raw|raw-batched --size S --count N [--threads K]
//   orutransport-bench lat --transport socket|com|loopback|raw|raw-batched --size S --count N [--threads K]
//   orutransport-bench lat --transport com-layer|raw-unix --size S --count N
//   orutransport-bench sessions --count N [--threads K]
//
// Each run prints exactly one line on standard output; anything else goes to standard error.
// Exit status 0 for a completed run, 1 for a failed one, 2 for bad arguments.

#include "BenchOptions.hpp"
#include "BenchResult.hpp"
#include "Measure.hpp"
#include "RawBaseline.hpp"
#include "SessionsRunner.hpp"
#include "TransportRunner.hpp"
#include "UnixRunner.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace orubench;

namespace {

bool IsRaw(const BenchOptions& options) { return options.transport == "raw" || options.transport == "raw-batched"; }

const char kUsage[] =
    "usage: orutransport-bench thr --transport socket|com|loopback|raw|raw-batched --size S --count N [--threads K]\n"
    "       orutransport-bench lat --transport socket|com|loopback|raw|raw-batched --size S --count N [--threads K]\n"
    "       orutransport-bench lat --transport com-layer|raw-unix --size S --count N\n"
    "       orutransport-bench sessions --count N [--threads K]\n";

// A wrong or missing argument: what is wrong, then the usage, on stderr.
int Usage(const std::string& error) {
    std::fprintf(stderr, "orutransport-bench: %s\n%s", error.c_str(), kUsage);
    return 2;
}

int Failed(const BenchOptions& options, const std::string& why) {
    std::fprintf(stderr, "orutransport-bench: %s %s run failed: %s\n", options.transport.c_str(),
                 options.mode.c_str(), why.c_str());
    return 1;
}

int RunThroughput(const BenchOptions& options) {
    ThroughputResult result;
    std::string why;
    const bool ok = IsRaw(options) ? RunRawThroughput(options, result, why)
                                               : RunTransportThroughput(options, result, why);
    if (!ok) return Failed(options, why);
    const double perSecond = result.seconds > 0 ? static_cast<double>(options.count - 1) / result.seconds : 0;
    // Both processes, the whole run: the child has been reaped by now.
    const double cpuUs = CpuSecondsWithChildren() * 1e6 / static_cast<double>(options.count);
    std::printf("orutransport %s thr size=%llu count=%llu msgs_per_s=%.0f MB_per_s=%.2f rss_kb=%lld cpu_us_per_msg=%.3f\n",
                options.transport.c_str(), (unsigned long long)options.size, (unsigned long long)options.count,
                perSecond, perSecond * static_cast<double>(options.size) / 1e6, (long long)result.rssKb, cpuUs);
    return 0;
}

int RunLatency(const BenchOptions& options) {
    LatencyResult result;
    std::string why;
    const bool ok = IsRaw(options)                       ? RunRawLatency(options, result, why)
                    : IsUnixTransport(options.transport) ? RunUnixLatency(options, result, why)
                                                         : RunTransportLatency(options, result, why);
    if (!ok) return Failed(options, why);
    const double p50 = Percentile(result.rttUs, 50);
    const double p99 = Percentile(result.rttUs, 99);
    std::printf("orutransport %s lat size=%llu count=%llu rtt_us_p50=%.1f p99=%.1f rss_kb=%lld\n",
                options.transport.c_str(), (unsigned long long)options.size, (unsigned long long)options.count, p50,
                p99, (long long)result.rssKb);
    return 0;
}

int RunSessionMemory(const BenchOptions& options) {
    SessionsResult result;
    std::string why;
    if (!RunSessions(options, result, why)) return Failed(options, why);
    const double perSession =
        static_cast<double>(result.peakKb - result.baselineKb) / static_cast<double>(options.count);
    std::printf("orutransport socket sessions count=%llu rss_kb_per_session=%.2f\n", (unsigned long long)options.count,
                perSession);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes away must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Both processes of a sessions run hold a socket per session.
    if (!RaiseOpenFileLimit()) std::fprintf(stderr, "orutransport-bench: could not raise the open-file limit\n");

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    BenchOptions options;
    std::string error;
    if (!ParseBenchOptions(argc, argv, options, error)) return Usage(error);
    if (options.child) {
        if (IsRaw(options)) return RunRawChild(options);
        if (IsUnixTransport(options.transport)) return RunUnixChild(options);
        if (options.mode == "sessions") return RunSessionsChild(options);
        return RunClientChild(options);
    }
    if (options.mode == "thr") return RunThroughput(options);
    if (options.mode == "lat") return RunLatency(options);
    return RunSessionMemory(options);
}
