#include "Log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orucom {
namespace {
// A trivially destructible global: threads of the layer may log while the process exits.
std::atomic<LogFunction> g_log{nullptr};
}  // namespace

void SetLogFunction(LogFunction log) { g_log.store(log, std::memory_order_release); }

namespace detail {

bool LogEnabled() { return g_log.load(std::memory_order_acquire) != nullptr; }

void Log(const char* format, ...) {
    const LogFunction log = g_log.load(std::memory_order_acquire);
    if (!log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(line);
}

}  // namespace detail
}  // namespace orucom
