/*
 * Echoes each message on the session it came from and counts opens, closes, messages and refused
 * echoes. The constructor registers the listeners on the transporter before it starts the server,
 * so the first connection is already counted.
 */
#include "EchoServer.hpp"

namespace reltest {

using namespace orutransport;

EchoServer::EchoServer(uint16_t port, bool keepMessages, int threads) : counters_(std::make_shared<Counters>()) {
    // Set before any listener exists: callback threads read this plain bool without a lock.
    counters_->keep = keepMessages;
    transport_ = SocketTransport::Create(threads);
    if (!transport_) return;
    // The listeners hold the counters, not the server object: they may run while it goes.
    std::shared_ptr<Counters> c = counters_;
    transport_->AddListenerOpen([c](boost::shared_ptr<Session>) {
        ++c->opened;
        return TransportError_Success;
    });
    transport_->AddListenerClose([c](boost::shared_ptr<Session>) {
        ++c->closed;
        return TransportError_Success;
    });
    transport_->AddListenerMessage([c](boost::shared_ptr<Session> s, MessageBuffer m) {
        // Counted before the echo goes out, so a client holding its echo finds the message in the
        // count.
        ++c->messages;
        c->bytes += m ? m->size() : 0;
        if (c->keep) {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->kept.push_back(m);
        }
        if (s->SendMessage(m) != TransportError_Success) ++c->echoFailures;
        return TransportError_Success;
    });
    server_ = transport_->ServerStart(port, true);
    if (server_) port_ = server_->GetPort();
}

EchoServer::~EchoServer() { Stop(); }

uint64_t EchoServer::Sessions() { return server_ ? server_->GetSessionCount() : 0; }

std::vector<MessageBuffer> EchoServer::Kept() {
    std::lock_guard<std::mutex> lock(counters_->mutex);
    return counters_->kept;
}

bool EchoServer::WaitNoSessions(std::chrono::milliseconds deadline) {
    // Also true at once when nobody has connected yet: no sessions, and 0 opened equals 0 closed.
    return testsupport::WaitFor(
        [this] { return Sessions() == 0 && counters_->opened.load() == counters_->closed.load(); }, deadline);
}

void EchoServer::Stop() {
    // Counters and kept messages stay readable afterwards.
    if (server_) server_->Close();
    server_.reset();
    transport_.reset();
}

}  // namespace reltest
