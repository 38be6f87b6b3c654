#pragma once

#include "WaitFor.hpp"

#include <orutransport/Types.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orutransport {
// Result codes print by name in assertion messages.
inline void PrintTo(TransportError e, std::ostream* os) { *os << TransportErrorName(e); }
}  // namespace orutransport

namespace testsupport {

// Collects the lines of the printf-style transport logger and of the connection layer's line
// logger. Both loggers are plain function pointers, so the capture is process-wide.
class TransportLog {
public:
    struct Line {
        std::chrono::steady_clock::time_point when;
        std::string text;
    };

    static TransportLog& Instance() {
        static TransportLog* log = new TransportLog();  // never destroyed: late lines stay safe
        return *log;
    }

    static void Printf(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2) {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        Instance().Add(line);
    }
    static void ZelLine(const char* line) { Instance().Add(line); }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(part);
    }
    bool WaitCount(const std::string& part, int n = 1, std::chrono::milliseconds deadline = kDefaultDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return CountLocked(part) >= n; });
    }
    std::vector<std::chrono::steady_clock::time_point> Times(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const Line& l : lines_)
            if (l.text.find(part) != std::string::npos) out.push_back(l.when);
        return out;
    }
    std::vector<std::string> Matching(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Line& l : lines_)
            if (l.text.find(part) != std::string::npos) out.push_back(l.text);
        return out;
    }

private:
    void Add(const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(Line{std::chrono::steady_clock::now(), text});
        cv_.notify_all();
    }
    int CountLocked(const std::string& part) const {
        int n = 0;
        for (const Line& l : lines_)
            if (l.text.find(part) != std::string::npos) ++n;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
