#pragma once

#include "WaitFor.hpp"

#include <orutransport/Interfaces.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

// Everything the listeners of one or more registries heard, in order. Copies share one record,
// and the listeners Attach registers hold that record, not the recorder: a listener that runs
// after the test has let go of everything (a transporter finishing on one of its own threads)
// still records into live memory.
class EventRecorder {
public:
    struct Event {
        int kind;  // TransportEvent
        uint64_t id;
        orutransport::MessageBuffer message;
    };

    // Registers open, close and message listeners on target.
    void Attach(orutransport::Listenable& target) const {
        const std::shared_ptr<State> state = state_;
        target.AddListenerOpen([state](boost::shared_ptr<orutransport::Session> s) {
            return state->Add(orutransport::TransportEvent_SessionOpen, s, orutransport::MessageBuffer());
        });
        target.AddListenerClose([state](boost::shared_ptr<orutransport::Session> s) {
            return state->Add(orutransport::TransportEvent_SessionClose, s, orutransport::MessageBuffer());
        });
        target.AddListenerMessage([state](boost::shared_ptr<orutransport::Session> s, orutransport::MessageBuffer m) {
            return state->Add(orutransport::TransportEvent_SessionRecvMessage, s, m);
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
    std::vector<orutransport::MessageBuffer> Messages() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::vector<orutransport::MessageBuffer> out;
        for (const Event& e : state_->events)
            if (e.kind == orutransport::TransportEvent_SessionRecvMessage) out.push_back(e.message);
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
        orutransport::TransportError Add(int kind, const boost::shared_ptr<orutransport::Session>& s, const orutransport::MessageBuffer& m) {
            bool echoNow;
            {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(Event{kind, s->GetID(), m});
                if (kind == orutransport::TransportEvent_SessionOpen) lastOpened = s->GetID();
                echoNow = echo && kind == orutransport::TransportEvent_SessionRecvMessage;
                cv.notify_all();
            }
            if (echoNow) s->SendMessage(m);
            return orutransport::TransportError_Success;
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

}  // namespace testsupport
