/*
 * Listens on a port and turns each accepted connection into a server session. ServerStart creates
 * the server and has it open a listener in the connection environment, which calls
 * StaticAcceptHandler for new connections. That handler enters a session in the table, ties it to
 * the connection and posts a first, empty notification. Close retires the listener before the base
 * class closes the sessions.
 */
#include <orutransport/SocketTransport.hpp>

#include <orutransport/SocketSession.hpp>

#include <orutransport/SessionFacade.hpp>

#include <orucore/Strings.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>
#include <orutransport/connection/ZelConnectionListener.hpp>

#include <boost/bind/bind.hpp>

namespace orutransport {

// Answers an empty pointer when the transport is not started, is already going away or cannot open
// the listener, so callers must test the result.
boost::shared_ptr<SocketTransport::Server> SocketTransport::ServerStart(uint16_t port, bool localOnly) {
    if (!started) return boost::shared_ptr<Server>();
    boost::shared_ptr<SocketTransport> t = GetSocketTransportPtr();
    if (!t) return boost::shared_ptr<Server>();
    boost::shared_ptr<Server> server(new Server(t));
    // Must come before Init, which binds this weak pointer into the accept handler. If it were
    // still unset, the handler could never lock the server and would turn down every connection.
    server->SetWeakPtr(server);
    if (!server->Init(port, localOnly)) return boost::shared_ptr<Server>();
    return server;
}

SocketTransport::Server::Server(boost::shared_ptr<SocketTransport> transporter)
    : GenericServer(transporter), listenerId(0), port(0) {
    GetLogger()("SocketServer::ctor %x, parent=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)transporter.get());
}

SocketTransport::Server::~Server() {
    GetLogger()("SocketServer::dtor %x", (unsigned)(uintptr_t)this);
    // Once destruction has begun, the weak pointer in the accept handler can no longer be locked,
    // so an accept that arrives now answers 0 without touching this object.
    Close();
}

boost::shared_ptr<SocketTransport> SocketTransport::Server::GetParentSocketTransporter() {
    return boost::static_pointer_cast<SocketTransport>(GetParentTransporter());
}

bool SocketTransport::Server::Init(uint16_t requestedPort, bool localOnly) {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    GetLogger()("SocketServer::Init %x, starting with port=%d, parent=%x", (unsigned)(uintptr_t)this, (int)requestedPort,
           (unsigned)(uintptr_t)t.get());
    if (!t) return false;
    // The handler gets a weak pointer because a strong one would let the listener keep its own
    // server alive, and the destructor that retires the listener would not run.
    ZelAcceptHandler onAccept =
        boost::bind(&Server::StaticAcceptHandler, boost::placeholders::_1, boost::placeholders::_2, GetWeakPtr());
    // Goes in as the requested port and is read back after the call, so GetPort reports what
    // CreateListener left in it. The member port changes only on success.
    uint16_t bound = requestedPort;
    listenerId = t->env->CreateListener(localOnly, bound, t->blockFactory.get(), onAccept);
    if (listenerId == 0) return false;
    port = bound;
    GetLogger()("SocketServer::Init %x, finished with port=%d", (unsigned)(uintptr_t)this, (int)port);
    return true;
}

uint16_t SocketTransport::Server::GetPort() { return port; }

std::string SocketTransport::Server::GetPortSpec() {
    return orucore::utility::UTF16to8(orucore::utility::NumberToString(port));
}

// Answers 1 only once the session is in the table and tied to its connection, and 0 when the
// server, the transporter or the connection is missing or the table refuses the session.
int SocketTransport::Server::StaticAcceptHandler(ZelConnectionListener*, ZelConnection* connection,
                                                 boost::weak_ptr<GenericServer> weakServer) {
    ZelConnectionBlock* block = static_cast<ZelConnectionBlock*>(connection);
    boost::shared_ptr<Server> server = boost::static_pointer_cast<Server>(weakServer.lock());
    boost::shared_ptr<SocketTransport> t = server ? server->GetParentSocketTransporter() : boost::shared_ptr<SocketTransport>();
    if (block == nullptr || !server || !t) return 0;
    server->GetLogger()("SocketServer::StaticAcceptHandler %x start, conn=%x", (unsigned)(uintptr_t)server.get(),
                   (unsigned)(uintptr_t)block);
    const uint64_t id = server->GetNextSessionID();
    boost::shared_ptr<ServerSession> session(new ServerSession(id, t, server.get(), server->GetListenerManager(), block));
    // The session must be in the table before its connection handlers are attached, since they
    // find it there by id. The open listeners are not asked for here, as in the first step of
    // SocketTransport::ClientStart.
    if (server->SessionTable_Add(session, true, false) != TransportError_Success) return 0;
    // This handle lives inside the connection's handlers. It holds the transporter weakly and does
    // not close the session when it goes, so a dying connection neither keeps the transport alive
    // nor closes the session through its handle.
    boost::shared_ptr<SessionFacade> handle(new SessionFacade(id, t, false, false, false, true));
    session->AttachConnection(block, handle);
    // Posts no data and, with false, no close; StaticCloseHandler passes true instead. It comes
    // last, so the handlers are in place before the notification starts.
    session->PostIncoming(MessageBuffer(), false);
    return 1;
}

void SocketTransport::Server::Close() {
    boost::shared_ptr<SocketTransport> t = GetParentSocketTransporter();
    GetLogger()("SocketServer::Close %x start, parent=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)t.get());
    // The listener stops accepting now; the connections it accepted stay until their sessions,
    // closed below with flushing allowed, have written what they queued.
    if (listenerId != 0 && t) t->env->RetireListener(listenerId);
    GetLogger()("SocketServer::Close %x end", (unsigned)(uintptr_t)this);
    GenericServer::Close();
}

}  // namespace orutransport
