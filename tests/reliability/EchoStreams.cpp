/*
 * Drives several client sessions against an echo server and records how far each one gets. Start
 * sends a first window per session; from then on each matching echo triggers the next send from
 * the listener, until the stream is complete, faulty or closed. At that point the stream settles
 * once and wakes WaitSettled. Listeners share ownership of their stream and of the settle counter
 * but never refer to the EchoStreams object, so a late callback does not depend on its lifetime.
 */
#include "EchoStreams.hpp"

#include "ReliabilitySupport.hpp"

namespace reltest {

using namespace orutransport;

struct EchoStreams::Stream {
    std::mutex mutex;  // taken by the host thread and the session's listeners, never nested
    // Message number k of this stream has key + k, which decides both its size and its contents.
    uint64_t key = 0;
    int total = 0;
    int sent = 0;
    // Counts whatever came back, matching or not; verified counts only the matches.
    int echoed = 0;
    int verified = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesVerified = 0;
    bool closed = false;
    bool settled = false;
    std::string fault;
};

EchoStreams::EchoStreams(const Options& options) : options_(options), shared_(std::make_shared<Shared>()) {}

EchoStreams::~EchoStreams() { Close(); }

// The stream's lock is held across the send, so that the host's first window and the
// listener's follow-up sends reach the session in key order.
void EchoStreams::SendNextLocked(Stream& stream, Session& session) {
    // sent grows only after a successful send, so a refused message keeps its number and the fault
    // text names it.
    const uint64_t key = stream.key + (uint64_t)stream.sent;
    const size_t n = VariedSize(key);
    const TransportError err = session.SendMessage(PatternMessage(key, n));
    if (err != TransportError_Success) {
        if (stream.fault.empty()) {
            stream.fault = "send " + std::to_string(stream.sent) + " answered " + TransportErrorName(err);
        }
        return;
    }
    ++stream.sent;
    stream.bytesSent += n;
}

// The caller holds the stream's lock, which protects the settled flag. A stream may reach this
// again, for example when it closes after its last echo, and must be counted once.
void EchoStreams::Settle(Stream& stream, Shared& shared) {
    if (stream.settled) return;
    stream.settled = true;
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.settled;
    shared.changed.notify_all();
}

bool EchoStreams::Start() {
    transport_ = SocketTransport::Create(options_.threads);
    if (!transport_) {
        startFault_ = "no transporter";
        return false;
    }
    std::shared_ptr<Shared> shared = shared_;
    for (int i = 0; i < options_.sessions; ++i) {
        auto stream = std::make_shared<Stream>();
        // The shift clears the low 20 bits, leaving each stream 1048576 consecutive keys for its
        // messages. Seed 1 feeds 1000003, 1000004 and so on into Mix and seed 2 starts at 2000006,
        // so the inputs of different seeds stay apart below 1000003 sessions.
        stream->key = Mix(options_.seed * 1000003ULL + (uint64_t)i) << 20;
        stream->total = options_.messages;
        boost::shared_ptr<Session> session = transport_->ClientStart(options_.host, options_.port);
        if (!session) {
            startFault_ = "session " + std::to_string(i) + " could not start";
            return false;
        }
        // Registered before the first send, so no echo can arrive unheard. The session comes in as
        // an argument; capturing it would make the session's listener keep the session alive.
        session->AddListenerMessage([stream, shared](boost::shared_ptr<Session> s, MessageBuffer m) {
            std::lock_guard<std::mutex> lock(stream->mutex);
            // The expected message follows from the number of echoes so far, so a correct message
            // in the wrong place is a fault as well.
            const uint64_t key = stream->key + (uint64_t)stream->echoed;
            const size_t n = VariedSize(key);
            if (m && MatchesPattern(*m, key, n)) {
                ++stream->verified;
                stream->bytesVerified += n;
            } else if (stream->fault.empty()) {
                stream->fault = "echo " + std::to_string(stream->echoed) + " of " + std::to_string(n) +
                                " bytes came back as " + (m ? std::to_string(m->size()) : std::string("null")) +
                                " bytes that differ";
            }
            ++stream->echoed;
            // One echo in, one message out keeps the window full. With a window of 4 and 64
            // messages, echo 0 sends message 4 and echo 59 sends message 63; the last four echoes
            // send nothing.
            if (stream->sent < stream->total && stream->fault.empty()) SendNextLocked(*stream, *s);
            if (stream->echoed >= stream->total || !stream->fault.empty()) Settle(*stream, *shared);
            return TransportError_Success;
        });
        session->AddListenerClose([stream, shared](boost::shared_ptr<Session>) {
            std::lock_guard<std::mutex> lock(stream->mutex);
            stream->closed = true;
            Settle(*stream, *shared);
            return TransportError_Success;
        });
        {
            std::lock_guard<std::mutex> lock(stream->mutex);
            // The listener waits for this lock, so the whole first window goes out before any
            // follow-up. With fewer messages than the window, only those are sent.
            for (int k = 0; k < options_.window && stream->sent < stream->total && stream->fault.empty(); ++k) {
                SendNextLocked(*stream, *session);
            }
            // With no messages to send, no echo would ever settle the stream.
            if (stream->total == 0 || !stream->fault.empty()) Settle(*stream, *shared);
        }
        streams_.push_back(stream);
        sessions_.push_back(session);
    }
    return true;
}

bool EchoStreams::WaitSettled(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The condition is tested before waiting, so streams that settled earlier are not missed.
    // False means the deadline passed.
    return shared_->changed.wait_for(lock, deadline, [&] { return shared_->settled >= (int)streams_.size(); });
}

EchoStreams::Totals EchoStreams::Result() {
    Totals t;
    // A start fault takes precedence; otherwise the faulty or incomplete stream with the lowest
    // index supplies the text.
    t.fault = startFault_;
    t.sessions = streams_.size();
    for (size_t i = 0; i < streams_.size(); ++i) {
        Stream& s = *streams_[i];
        std::lock_guard<std::mutex> lock(s.mutex);
        t.sent += (uint64_t)s.sent;
        t.verified += (uint64_t)s.verified;
        t.bytesSent += s.bytesSent;
        t.bytesVerified += s.bytesVerified;
        const bool complete = s.verified == s.total && s.fault.empty();
        if (!complete) ++t.sessionsLost;
        if (t.fault.empty()) {
            if (!s.fault.empty()) {
                t.fault = "session " + std::to_string(i) + ": " + s.fault;
            } else if (!complete) {
                // Reads like "session 2 closed after 10 of 64 echoes", or "still waits" when the
                // session is open.
                t.fault = "session " + std::to_string(i) + (s.closed ? " closed" : " still waits") + " after " +
                          std::to_string(s.verified) + " of " + std::to_string(s.total) + " echoes";
            }
        }
    }
    return t;
}

uint64_t EchoStreams::Closed() {
    uint64_t n = 0;
    for (const std::shared_ptr<Stream>& s : streams_) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->closed) ++n;
    }
    return n;
}

int EchoStreams::MinVerified() {
    // -1 means no stream has been looked at, so a real minimum of 0 is kept; without streams the
    // answer is 0.
    int least = -1;
    for (const std::shared_ptr<Stream>& s : streams_) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (least < 0 || s->verified < least) least = s->verified;
    }
    return least < 0 ? 0 : least;
}

void EchoStreams::Close() {
    // Sessions are closed before the transporter is released. The streams are kept, so totals can
    // still be read afterwards.
    for (const boost::shared_ptr<Session>& s : sessions_) s->Close();
    sessions_.clear();
    transport_.reset();
}

EchoStreams::Totals RunWellBehavedClient(uint16_t port, int messages) {
    EchoStreams::Options o;
    o.port = port;
    o.messages = messages;
    o.seed = 0xC11E27;
    EchoStreams client(o);
    if (client.Start()) client.WaitSettled(testsupport::kDefaultDeadline);
    // Taken even when Start failed, to carry its fault, and before Close, so an unfinished stream
    // reads "still waits" and not "closed".
    const EchoStreams::Totals t = client.Result();
    client.Close();
    return t;
}

::testing::AssertionResult AllEchoed(const EchoStreams::Totals& t, uint64_t messages) {
    // The count is compared as well, because a run without any stream has no lost sessions.
    if (t.verified == messages && t.sessionsLost == 0 && t.fault.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << t.verified << " of " << messages << " echoes verified, "
                                         << t.sessionsLost << " sessions lost; " << t.fault;
}

::testing::AssertionResult ClientIsServed(uint16_t port, int messages) {
    return AllEchoed(RunWellBehavedClient(port, messages), (uint64_t)messages);
}

}  // namespace reltest
