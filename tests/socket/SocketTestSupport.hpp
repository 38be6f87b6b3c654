#pragma once

#include "TransportLog.hpp"
#include "WaitFor.hpp"

#include <orutransport/SocketTransport.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sockettest {

using namespace orutransport;

// Everything the listeners of one registry heard, in order.
class Recorder {
public:
    struct Event {
        int kind;  // TransportEvent
        uint64_t id;
        MessageBuffer message;
    };

    // Registers open, close and message listeners on target.
    void Attach(Listenable& target) {
        target.AddListenerOpen([this](boost::shared_ptr<Session> s) { return Add(TransportEvent_SessionOpen, s, MessageBuffer()); });
        target.AddListenerClose([this](boost::shared_ptr<Session> s) { return Add(TransportEvent_SessionClose, s, MessageBuffer()); });
        target.AddListenerMessage([this](boost::shared_ptr<Session> s, MessageBuffer m) {
            return Add(TransportEvent_SessionRecvMessage, s, m);
        });
    }

    // Each message also goes back on its session.
    void Echo(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        echo_ = on;
    }

    int Count(int kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(kind);
    }
    bool WaitCount(int kind, int n, std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return CountLocked(kind) >= n; });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<MessageBuffer> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<MessageBuffer> out;
        for (const Event& e : events_)
            if (e.kind == TransportEvent_SessionRecvMessage) out.push_back(e.message);
        return out;
    }
    // The session id of the last open event. Handles are not kept: a listener's handle holds
    // its transporter alive.
    uint64_t LastOpenedId() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastOpened_;
    }

private:
    TransportError Add(int kind, const boost::shared_ptr<Session>& s, const MessageBuffer& m) {
        bool echo;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(Event{kind, s->GetID(), m});
            if (kind == TransportEvent_SessionOpen) lastOpened_ = s->GetID();
            echo = echo_ && kind == TransportEvent_SessionRecvMessage;
            cv_.notify_all();
        }
        if (echo) s->SendMessage(m);
        return TransportError_Success;
    }
    int CountLocked(int kind) const {
        int n = 0;
        for (const Event& e : events_)
            if (e.kind == kind) ++n;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    uint64_t lastOpened_ = 0;
    bool echo_ = false;
};

inline MessageBuffer Bytes(const std::string& text) {
    return MessageBuffer(new std::vector<unsigned char>(text.begin(), text.end()));
}

inline std::string Text(const MessageBuffer& m) { return m ? std::string(m->begin(), m->end()) : std::string("<null>"); }

// A message of n bytes whose contents depend on seed and position.
inline MessageBuffer Pattern(size_t n, unsigned seed) {
    MessageBuffer m(new std::vector<unsigned char>(n));
    for (size_t i = 0; i < n; ++i) (*m)[i] = static_cast<unsigned char>((seed * 131u + i * 7u + (i >> 9)) & 0xFF);
    return m;
}

// Every test logs into the capture, so that log lines can be asserted and a failure shows them.
inline void InstallLog(SocketTransport& t) {
    testsupport::TransportLog::Instance().Clear();
    t.SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
}

}  // namespace sockettest
