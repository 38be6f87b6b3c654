/*
 * Supplies the measurements and set-up for benchmark runs: peak memory, CPU time, percentiles, the
 * open-file limit and the payload. The functions keep no state of their own between calls.
 */
#include "Measure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace orubench {

int64_t PeakRssKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            if (std::sscanf(line + 6, "%lld", &kb) != 1) kb = -1;
            break;
        }
    }
    std::fclose(status);
    return kb;
}

double CpuSecondsWithChildren() {
    double seconds = 0;
    // RUSAGE_CHILDREN counts only children already waited for; a query that fails adds nothing.
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        if (getrusage(who, &usage) != 0) continue;
        seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return seconds;
}

double Percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The rank counts from 1: with 10 samples, p 50 gives rank 5 and index 4, and p 99 rounds 9.9
    // up to rank 10 and index 9.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    if (index >= samples.size()) index = samples.size() - 1;
    return samples[index];
}

bool RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::vector<unsigned char> MakePayload(uint64_t size) {
    std::vector<unsigned char> payload(size);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each further block, so byte 0 is 0
    // and byte 256 is 1.
    for (uint64_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>((i * 7 + (i >> 8)) & 0xFF);
    return payload;
}

}  // namespace orubench
