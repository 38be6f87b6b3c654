#pragma once

#include "PrintTransportError.hpp"
#include "WaitFor.hpp"

#include <orutransport/connection/ZelConnectionLog.hpp>
#include <orutransport/Types.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// The one log capture of the test suites: keeps every line of the printf-style transport
// logger (Printf) and of the connection layer's line logger (ZelLine), with the time it arrived.
// Both loggers are plain function pointers, so the capture is process-wide and every member is
// static; Instance() is kept for callers that spell TransportLog::Instance().Count(...).
//
// Never destroyed: a transporter whose last reference goes on one of its own threads finishes
// its destruction there, logging, after the test that released it has returned and possibly
// while the process exits.
class TransportLog {
public:
    struct Line {
        std::chrono::steady_clock::time_point when;
        std::string text;
    };

    static TransportLog& Instance() {
        static TransportLog* log = new TransportLog();
        return *log;
    }

    // Any thread. Throws std::runtime_error from the line ThrowOnceAt armed, after keeping it.
    static void Printf(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2) {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        Instance().Add(line);
    }
    // Any thread; the connection layer hands finished lines. Throws like Printf.
    static void ZelLine(const char* line) { Instance().Add(line); }

    // Starts afresh and takes the connection layer's process-wide lines.
    static void Install() {
        Clear();
        ZelConnectionLogSetLogger(&TransportLog::ZelLine);
    }
    // Forgets every line and disarms ThrowOnceAt.
    static void Clear() {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        log.lines_.clear();
        log.throwPrefix_.clear();
    }
    // The next line that starts with prefix throws from the logger call, once: a logger failure
    // injected into whatever is logging.
    static void ThrowOnceAt(const std::string& prefix) {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        log.throwPrefix_ = prefix;
    }

    static std::vector<Line> Lines() {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        return log.lines_;
    }
    static std::vector<std::string> Texts() {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        std::vector<std::string> out;
        for (const Line& l : log.lines_) out.push_back(l.text);
        return out;
    }
    // How many lines contain part.
    static int Count(const std::string& part) {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        return log.CountLocked(part);
    }
    static bool Contains(const std::string& part) { return Count(part) > 0; }
    // Waits until at least n lines contain part.
    static bool WaitCount(const std::string& part, int n = 1, std::chrono::milliseconds deadline = kDefaultDeadline) {
        TransportLog& log = Instance();
        std::unique_lock<std::mutex> lock(log.mutex_);
        return log.cv_.wait_for(lock, deadline, [&] { return log.CountLocked(part) >= n; });
    }
    // The times of the lines that contain part, in order.
    static std::vector<std::chrono::steady_clock::time_point> Times(const std::string& part) {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const Line& l : log.lines_)
            if (l.text.find(part) != std::string::npos) out.push_back(l.when);
        return out;
    }
    // The lines that contain part, in order.
    static std::vector<std::string> Matching(const std::string& part) {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        std::vector<std::string> out;
        for (const Line& l : log.lines_)
            if (l.text.find(part) != std::string::npos) out.push_back(l.text);
        return out;
    }
    // The index of the first line containing part at or after from, or -1.
    static int IndexOf(const std::string& part, int from = 0) {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        for (int i = from; i < (int)log.lines_.size(); ++i)
            if (log.lines_[i].text.find(part) != std::string::npos) return i;
        return -1;
    }
    // Every line, one per row, for a failure message.
    static std::string Dump() {
        TransportLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        std::string out;
        for (const Line& l : log.lines_) out += l.text + "\n";
        return out;
    }
    // The last bytes of Dump(), for a failure in how something ended.
    static std::string DumpTail(size_t bytes) {
        const std::string all = Dump();
        return all.size() > bytes ? all.substr(all.size() - bytes) : all;
    }

private:
    TransportLog() = default;

    void Add(const char* text) {
        bool throwNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(Line{std::chrono::steady_clock::now(), text});
            if (!throwPrefix_.empty() && lines_.back().text.compare(0, throwPrefix_.size(), throwPrefix_) == 0) {
                throwPrefix_.clear();
                throwNow = true;
            }
            cv_.notify_all();
        }
        if (throwNow) throw std::runtime_error("logger failure");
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
    std::string throwPrefix_;
};

}  // namespace testsupport
