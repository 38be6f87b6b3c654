#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace orubench {

typedef std::chrono::steady_clock BenchClock;

// The process's peak resident set (VmHWM of /proc/self/status) in KiB; -1 when unreadable.
int64_t PeakRssKb();

// User plus system CPU seconds of this process and of every child it has reaped, so far.
double CpuSecondsWithChildren();

// The value at percentile p (0 < p <= 100) by the nearest-rank rule: the smallest sample with
// at least p percent of the samples at or below it. Sorts samples in place; 0 when empty.
double Percentile(std::vector<double>& samples, double p);

// Raises this process's soft limit of open files to its hard limit: a sessions run holds a
// socket per session on both sides. Answers false when the limit could not be read or set.
bool RaiseOpenFileLimit();

// Seconds between two instants, as a double.
inline double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Microseconds between two instants, as a double.
inline double MicrosecondsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// A payload of size bytes whose contents are not all alike, so that nothing on the way can
// get away with assuming zeros.
std::vector<unsigned char> MakePayload(uint64_t size);

}  // namespace orubench
