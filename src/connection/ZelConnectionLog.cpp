/*
 * Formats printf-style lines in a local buffer and passes them to one process-wide logger
 * function, held in an atomic pointer so that it can be swapped while other threads log.
 */
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<orutransport::ZelLogger> g_logger{nullptr};

}  // namespace

void ZelConnectionLog(const char* format, ...) {
    const orutransport::ZelLogger logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;

    // A fixed stack buffer: logging never allocates, and a long line is cut, never overrun.
    char line[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // After a formatting error the buffer's content cannot be relied on, so the logger gets an
    // empty line.
    if (n < 0) line[0] = '\0';
    line[sizeof(line) - 1] = '\0';
    logger(line);
}

void ZelConnectionLogSetLogger(orutransport::ZelLogger logger) {
    g_logger.store(logger, std::memory_order_release);
}

orutransport::ZelLogger ZelConnectionLogGetLogger() {
    return g_logger.load(std::memory_order_acquire);
}
