/*
 * Gives the core tests a transport whose outgoing side they can steer. Client starts and accepts
 * both register a session in a table, but an accept goes through the server and also posts an
 * empty message to announce the session. Sent messages reach NotifyOutgoing, where the session's
 * medium decides whether they are echoed, left for the test to pull, or met with an exception.
 */
#include "TestTransport.hpp"

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include <stdexcept>

namespace coretest {

boost::shared_ptr<TestTransport> TestTransport::Create(
    const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor) {
    boost::shared_ptr<TestTransport> transporter(new TestTransport());
    if (!transporter->Init(executor, transporter)) return boost::shared_ptr<TestTransport>();
    return transporter;
}

TestTransport::~TestTransport() {}

boost::shared_ptr<orutransport::Session> TestTransport::ClientStart(Medium medium) {
    boost::shared_ptr<TestTransport> self = boost::static_pointer_cast<TestTransport>(GetGenericTransporterPtr());
    if (!self) return boost::shared_ptr<orutransport::Session>();
    const uint64_t id = GetNextSessionID();
    boost::shared_ptr<Session> session(new Session(id, self, medium));
    boost::shared_ptr<orutransport::Session> handle;
    // Held until the handle exists, so another thread that needs this session's handler lock
    // cannot get in between registration and CreateSessionFacade.
    boost::lock_guard<boost::recursive_mutex> lock(GetHandlerLock(session));
    if (SessionTable_Add(session, true, true) == TransportError_Success) handle = CreateSessionFacade(id, true, false, false);
    return handle;
}

boost::shared_ptr<TestTransport::Server> TestTransport::ServerStart() {
    boost::shared_ptr<TestTransport> self = boost::static_pointer_cast<TestTransport>(GetGenericTransporterPtr());
    if (!self) return boost::shared_ptr<Server>();
    boost::shared_ptr<Server> server(new Server(self));
    server->SetWeakPtr(server);
    return server;
}

boost::shared_ptr<TestTransport::Session> TestTransport::Find(uint64_t id) {
    return boost::static_pointer_cast<Session>(SessionTable_Find(id));
}

TestTransport::Session::Session(uint64_t id, boost::shared_ptr<TestTransport> transporter, Medium medium,
                                GenericServer* server, TransportListenerManager* parent)
    : GenericSession(id, transporter, server, parent), medium_(medium) {}

TestTransport::Session::~Session() {}

void TestTransport::Session::NotifyOutgoing() {
    // Counted before the medium is looked at, so a call that throws is counted too.
    ++notifyCount_;
    switch (medium_.load()) {
    case Medium::Manual:
        return;
    case Medium::Throw:
        throw std::runtime_error("medium failure");
    case Medium::Echo:
        break;
    }
    for (;;) {
        // An empty pointer means that the queue is drained. PullOutgoingComplete comes after that,
        // once for the whole batch.
        MessageBuffer message = PullOutgoing();
        if (!message) break;
        PostIncoming(message, false);
    }
    PullOutgoingComplete();
}

TestTransport::Server::Server(boost::shared_ptr<TestTransport> transporter) : GenericServer(transporter) {}

TestTransport::Server::~Server() {}

boost::shared_ptr<TestTransport::Session> TestTransport::Server::Accept(Medium medium, TransportError* result) {
    boost::shared_ptr<TestTransport> t = boost::static_pointer_cast<TestTransport>(GetParentTransporter());
    if (!t) {
        if (result) *result = TransportError_ParentGone;
        return boost::shared_ptr<Session>();
    }
    // The server passes itself and its listener manager, which a client session leaves null.
    boost::shared_ptr<Session> session(new Session(GetNextSessionID(), t, medium, this, GetListenerManager()));
    const TransportError r = SessionTable_Add(session, true, false);
    if (result) *result = r;
    if (r != TransportError_Success) return boost::shared_ptr<Session>();
    // Posted after registration has succeeded; a refused session returns above and is not
    // announced.
    session->PostIncoming(MessageBuffer(), false);
    return session;
}

}  // namespace coretest
