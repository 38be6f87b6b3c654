#pragma once

#include <orucom/Runtime.hpp>

namespace orucom {
namespace detail {

// True when a log function is set; callers test it before formatting anything.
bool LogEnabled();
// Formats one line printf-style and hands it to the log function, if one is set.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace detail
}  // namespace orucom
