#pragma once

#include "WaitFor.hpp"

#include <orutransport/orutransport.hpp>

#include <orucore/AsyncExecutor.hpp>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orutransport {

// Result codes print by name in assertion messages.
inline void PrintTo(TransportError error, std::ostream* os) { *os << TransportErrorName(error); }

}  // namespace orutransport

namespace coretest {

using namespace orutransport;

// A process-wide logger that keeps every line, for tests that look at what was logged.
// Optionally throws once from the first line that starts with an armed prefix.
class LogCapture {
public:
    static void Log(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2) {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        State& s = state();
        bool throwNow = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.lines.push_back(line);
            if (!s.throwPrefix.empty() && s.lines.back().compare(0, s.throwPrefix.size(), s.throwPrefix) == 0) {
                s.throwPrefix.clear();
                throwNow = true;
            }
        }
        if (throwNow) throw std::runtime_error("logger failure");
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().lines.clear();
        state().throwPrefix.clear();
    }
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().lines;
    }
    static int Count(const std::string& part) {
        int n = 0;
        for (const std::string& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    static bool Contains(const std::string& part) { return Count(part) > 0; }
    static void ThrowOnceAt(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().throwPrefix = prefix;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::string throwPrefix;
    };
    static State& state() {
        static State s;
        return s;
    }
};

// Events recorded by listeners on any thread, in the order they happened.
class EventLog {
public:
    void Add(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        signal_.Notify();
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    int Count(const std::string& event) {
        int n = 0;
        for (const std::string& e : Events()) n += e == event ? 1 : 0;
        return n;
    }
    // Waits until at least n events were recorded.
    bool WaitSize(int n) { return signal_.WaitCount(n); }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    testsupport::Signal signal_;
};

inline MessageBuffer Message(const std::string& text) {
    return boost::make_shared<std::vector<unsigned char>>(text.begin(), text.end());
}

inline std::string Text(const MessageBuffer& message) {
    return message ? std::string(message->begin(), message->end()) : std::string("<null>");
}

inline boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> MakeExecutor(int threads = 2) {
    return orucore::threads::CreateAsyncThreadedExecutor("core test pool", threads, orucore::threads::ThreadPriority(3),
                                                         boost::function<void()>(), boost::function<void()>());
}

// Forwards to a real pool and counts the jobs posted.
class CountingExecutor : public orucore::threads::AsyncExecutor {
public:
    explicit CountingExecutor(boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> inner)
        : inner_(std::move(inner)) {}
    void Post(const Job& job, int32_t flags) override {
        ++posts;
        inner_->Post(job, flags);
    }
    std::atomic<int> posts{0};

private:
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> inner_;
};

// Keeps posted jobs until the test runs them, on the test's own thread: queue states can be
// looked at between a post and its job.
class ManualExecutor : public orucore::threads::AsyncExecutor {
public:
    void Post(const Job& job, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
    }
    int Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (int)jobs_.size();
    }
    // Runs jobs until none is left, also those posted meanwhile; answers how many ran.
    int RunAll() {
        int ran = 0;
        for (;;) {
            Job job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (jobs_.empty()) return ran;
                job = jobs_.front();
                jobs_.pop_front();
            }
            job();
            ++ran;
        }
    }

private:
    std::mutex mutex_;
    std::deque<Job> jobs_;
};

// Listeners that record "<tag>:<id>" (open, close) or "<tag>:<text>" (messages) and answer result.
inline SessionListener Record(EventLog& log, const std::string& tag, TransportError result = TransportError_Success) {
    return [&log, tag, result](boost::shared_ptr<Session> s) {
        log.Add(tag + ":" + std::to_string((long long)s->GetID()));
        return result;
    };
}

inline MessageListener RecordMessages(EventLog& log, const std::string& tag,
                                      TransportError result = TransportError_Success) {
    return [&log, tag, result](boost::shared_ptr<Session>, MessageBuffer m) {
        log.Add(tag + ":" + Text(m));
        return result;
    };
}

}  // namespace coretest
