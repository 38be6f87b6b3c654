#pragma once

#include "TransportLog.hpp"
#include "TransporterWatch.hpp"
#include "WaitFor.hpp"

#include <orutransport/SocketTransport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sockettest {

using namespace orutransport;

// Everything the listeners of one or more registries heard, in order. Copies share one record,
// and the listeners Attach registers hold that record, not the Recorder: a listener that runs
// after the test has let go of everything (a transporter finishing on one of its own threads)
// still records into live memory.
class Recorder {
public:
    struct Event {
        int kind;  // TransportEvent
        uint64_t id;
        MessageBuffer message;
    };

    // Registers open, close and message listeners on target.
    void Attach(Listenable& target) const {
        const std::shared_ptr<State> state = state_;
        target.AddListenerOpen([state](boost::shared_ptr<Session> s) {
            return state->Add(TransportEvent_SessionOpen, s, MessageBuffer());
        });
        target.AddListenerClose([state](boost::shared_ptr<Session> s) {
            return state->Add(TransportEvent_SessionClose, s, MessageBuffer());
        });
        target.AddListenerMessage([state](boost::shared_ptr<Session> s, MessageBuffer m) {
            return state->Add(TransportEvent_SessionRecvMessage, s, m);
        });
    }

    // Each message also goes back on its session.
    void Echo(bool on) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->echo = on;
    }

    int Count(int kind) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->CountLocked(kind);
    }
    bool WaitCount(int kind, int n, std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->cv.wait_for(lock, deadline, [&] { return state_->CountLocked(kind) >= n; });
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->events;
    }
    std::vector<MessageBuffer> Messages() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::vector<MessageBuffer> out;
        for (const Event& e : state_->events)
            if (e.kind == TransportEvent_SessionRecvMessage) out.push_back(e.message);
        return out;
    }
    // The session id of the last open event. Handles are not kept: a listener's handle holds
    // its transporter alive.
    uint64_t LastOpenedId() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lastOpened;
    }

private:
    struct State {
        // On a callback thread of the transporter the listener was registered on.
        TransportError Add(int kind, const boost::shared_ptr<Session>& s, const MessageBuffer& m) {
            bool echoNow;
            {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(Event{kind, s->GetID(), m});
                if (kind == TransportEvent_SessionOpen) lastOpened = s->GetID();
                echoNow = echo && kind == TransportEvent_SessionRecvMessage;
                cv.notify_all();
            }
            if (echoNow) s->SendMessage(m);
            return TransportError_Success;
        }
        int CountLocked(int kind) const {
            int n = 0;
            for (const Event& e : events)
                if (e.kind == kind) ++n;
            return n;
        }

        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Event> events;
        uint64_t lastOpened = 0;
        bool echo = false;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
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
    testsupport::TransportLog::Clear();
    t.SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
}

}  // namespace sockettest
