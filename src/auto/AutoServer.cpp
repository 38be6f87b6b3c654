/*
 * Runs one logical server over up to two halves, a COM server for a service GUID and a socket
 * server for a port, and keeps the owning AutoTransport's table of such servers. ServerStart
 * creates the server, enters it in the table and calls Init, which starts the COM half before the
 * socket half; later calls go to whichever halves exist. Close and ServerTable_Clear both end in
 * CloseFor, which leaves the table and then drops the halves. serverTableLock guards the table and
 * serverLock the halves and the parent; the two are never held together.
 */
#include <orutransport/AutoTransport.hpp>

#include "PortSpec.hpp"

#include <orutransport/ComTransport.hpp>
#include <orutransport/SocketTransport.hpp>

#include <orucore/Strings.hpp>

#include <boost/pointer_cast.hpp>

#include <utility>

namespace orutransport {

namespace {

std::string ServiceText(const Guid& service) { return orucore::utility::UTF16to8(service.AsString()); }

}  // namespace

// The server table. It holds its servers weakly: Clear runs in the auto transporter's close,
// possibly while a host destroys one of them on another thread, and must not reach a server
// whose destruction has begun.

void AutoTransport::ServerTable_Add(const boost::shared_ptr<Server>& server) {
    std::lock_guard<std::mutex> lock(serverTableLock);
    // The raw address is the key because a server being destroyed must still find its entry, when
    // its weak pointer no longer locks.
    const bool inserted = servers.emplace(server.get(), server).second;
    GetLogger()("AutoTransport::ServerTable_Add: added server %x, success=%d, size=%d",
                (unsigned)(uintptr_t)server.get(), inserted ? 1 : 0, (int)servers.size());
}

// The pointer is only a key here and is never dereferenced. Finding nothing is normal: servers
// closed by ServerTable_Clear come here after the map was emptied and log success=0.
void AutoTransport::ServerTable_Remove(Server* server) {
    std::lock_guard<std::mutex> lock(serverTableLock);
    const bool erased = servers.erase(server) != 0;
    GetLogger()("AutoTransport::ServerTable_Remove: removed server %x, success=%d, size=%d",
                (unsigned)(uintptr_t)server, erased ? 1 : 0, (int)servers.size());
}

void AutoTransport::ServerTable_Clear() {
    // The entries move to a local map so that the servers are closed without serverTableLock.
    // CloseFromParent calls ServerTable_Remove, which takes that same non-recursive mutex and
    // would deadlock.
    std::map<Server*, boost::weak_ptr<Server>> cleared;
    {
        std::lock_guard<std::mutex> lock(serverTableLock);
        cleared.swap(servers);
        GetLogger()("AutoTransport::ServerTable_Clear: %x, size=%d", (unsigned)(uintptr_t)this, (int)cleared.size());
    }
    for (const auto& entry : cleared) {
        // A server that cannot be locked is being destroyed; its own destructor closes it.
        if (const boost::shared_ptr<Server> server = entry.second.lock()) server->CloseFromParent(this);
    }
}

boost::shared_ptr<AutoTransport::Server> AutoTransport::ServerStart(int32_t port, const Guid& service, bool localOnly) {
    const boost::shared_ptr<AutoTransport> parent = GetAutoTransportPtr();
    if (!parent) return boost::shared_ptr<Server>();
    const boost::shared_ptr<Server> server(new Server(parent));
    // Entered once it is shared, so that the table can hold it weakly.
    ServerTable_Add(server);
    // On failure this local pointer is the last lasting reference, as the table's is weak. The
    // destructor then takes the server out of the table and closes a COM half that had already
    // started.
    if (!server->Init(port, service, localOnly)) return boost::shared_ptr<Server>();
    return server;
}

boost::shared_ptr<AutoTransport::Server> AutoTransport::ServerStart(uint16_t port, bool localOnly) {
    // Without a service no COM half starts, so Init opens the socket even when localOnly is set
    // and passes the flag on to the socket transport.
    return ServerStart(static_cast<int32_t>(port), ServiceInvalid, localOnly);
}

boost::shared_ptr<AutoTransport::Server> AutoTransport::ServerStart(const Guid& service) {
    // PortInvalid makes Init skip the socket step, so localOnly decides nothing here.
    return ServerStart(PortInvalid, service, true);
}

boost::shared_ptr<AutoTransport::Server> AutoTransport::ServerStart(std::string spec, bool localOnly) {
    GetLogger()("AutoTransport::ServerStart portspec=\"%s\", localOnly=%d", spec.c_str(), localOnly ? 1 : 0);
    // A spec such as "8080" gives port 8080 and no service; a service text gives that service and
    // port -1.
    const portspec::Address address = portspec::Read(spec);
    return ServerStart(address.port, address.service, localOnly);
}

// The logger is copied because the destructor still logs when the transporter may be gone.
// parentAddress serves the log lines only and is never turned back into a pointer.
AutoTransport::Server::Server(boost::shared_ptr<AutoTransport> parentPtr)
    : logger(parentPtr->GetLogger()), parent(parentPtr), parentAddress((uintptr_t)parentPtr.get()) {
    logger("AutoServer::ctor %x, parent=%x", (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)parentPtr.get());
}

AutoTransport::Server::~Server() {
    logger("AutoServer::dtor %x", (unsigned)(uintptr_t)this);
    // Harmless after an explicit Close: the parent and both halves are empty by then, so CloseFor
    // only logs.
    Server::Close();
}

bool AutoTransport::Server::Init(int32_t port, const Guid& service, bool localOnly) {
    const boost::shared_ptr<AutoTransport> p = GetParentAutoTransporter();
    logger("AutoServer::Init %x, starting with port=%d, service=\"%s\", parent=%x", (unsigned)(uintptr_t)this,
           (int)port, ServiceText(service).c_str(), (unsigned)(uintptr_t)p.get());
    if (!p) return false;

    bool comStarted = false;
    if (service != ServiceInvalid) {
        boost::shared_ptr<ComTransport::Server> com;
        if (const boost::shared_ptr<ComTransport> comTransport = p->GetComTransportPtr()) {
            // A server returned here is not yet registered: that happens later on the COM pool,
            // and WaitRegistered reports the outcome.
            com = comTransport->ServerStart(service);
        }
        if (!com) {
            logger("AutoServer::Init %x, could not start service \"%s\" in local transport", (unsigned)(uintptr_t)this,
                   ServiceText(service).c_str());
            return false;
        }
        std::lock_guard<std::mutex> lock(serverLock);
        comServer = com;
        comStarted = true;
    }

    // A value outside 0..65535 is no port, as -1 is: it would otherwise wrap to another port.
    const int32_t tcpPort = portspec::CheckPort(port);
    // The socket is left out when COM already serves a local-only server. Port 5000 with a started
    // service and localOnly opens no socket; without localOnly it runs beside COM; with localOnly
    // but no service it is the only half.
    if (tcpPort != PortInvalid && (!localOnly || !comStarted)) {
        boost::shared_ptr<SocketTransport::Server> sock;
        if (const boost::shared_ptr<SocketTransport> socketTransport = p->GetSocketTransportPtr()) {
            sock = socketTransport->ServerStart(static_cast<uint16_t>(tcpPort), localOnly);
        }
        if (!sock) {
            logger("AutoServer::Init %x, could not start port \"%d\" in sock transport", (unsigned)(uintptr_t)this,
                   (int)port);
            // A COM half started above stays in comServer; it is closed when ServerStart drops
            // this server.
            return false;
        }
        std::lock_guard<std::mutex> lock(serverLock);
        socketServer = sock;
    }

    logger("AutoServer::Init %x, finished with fullport=\"%s\"", (unsigned)(uintptr_t)this, GetPortSpec().c_str());
    // Also false when neither a service nor a valid port was given, or when a Close on another
    // thread has emptied the halves meanwhile.
    return !IsClosed();
}

void AutoTransport::Server::Close() {
    // Empty when the auto transporter is being destroyed: nothing of it may be touched then.
    boost::shared_ptr<AutoTransport> p;
    uintptr_t address;
    {
        std::lock_guard<std::mutex> lock(serverLock);
        p = parent.lock();
        address = parentAddress;
    }
    // Called with serverLock free, since CloseFor takes it again. p keeps the transporter alive
    // until the close is done.
    CloseFor(p.get(), address);
}

// The transporter passes itself because the weak parent may no longer lock while the transporter
// is closing.
void AutoTransport::Server::CloseFromParent(AutoTransport* closing) { CloseFor(closing, (uintptr_t)closing); }

void AutoTransport::Server::CloseFor(AutoTransport* p, uintptr_t address) {
    logger("AutoServer::Close: %x, start parent=%x", (unsigned)(uintptr_t)this, (unsigned)address);
    if (p) p->ServerTable_Remove(this);

    // Dropped outside the lock: each sub-server's close closes its sessions and runs listeners.
    boost::shared_ptr<orutransport::Server> sub;
    {
        std::lock_guard<std::mutex> lock(serverLock);
        // Swapping under the lock gives each half to exactly one caller when two closes run at
        // once.
        sub.swap(socketServer);
    }
    // Gives up this server's reference; a thread still using a copy from GetSocketServer keeps the
    // half until its call ends. sub must also be empty before the next swap, or the socket server
    // would land in comServer.
    sub.reset();
    {
        std::lock_guard<std::mutex> lock(serverLock);
        sub.swap(comServer);
    }
    sub.reset();
    {
        std::lock_guard<std::mutex> lock(serverLock);
        // A later Close now finds no parent and leaves the table alone.
        parent.reset();
        parentAddress = 0;
    }
    logger("AutoServer::Close %x end", (unsigned)(uintptr_t)this);
}

// True before Init has started a half as well as after Close.
bool AutoTransport::Server::IsClosed() {
    std::lock_guard<std::mutex> lock(serverLock);
    return !socketServer && !comServer;
}

// The halves are read one after the other, so the sum is not a snapshot of a single moment.
uint64_t AutoTransport::Server::GetSessionCount() {
    uint64_t count = 0;
    if (const boost::shared_ptr<orutransport::Server> sock = GetSocketServer()) count += sock->GetSessionCount();
    if (const boost::shared_ptr<orutransport::Server> com = GetComServer()) count += com->GetSessionCount();
    return count;
}

Guid AutoTransport::Server::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    // Both halves get the same id, so one RemoveListener call reaches the listener in each of
    // them.
    Guid listenerId = id ? *id : Guid::CreateUnique();
    if (const boost::shared_ptr<orutransport::Server> sock = GetSocketServer()) sock->AddListener(event, listener, &listenerId);
    if (const boost::shared_ptr<orutransport::Server> com = GetComServer()) com->AddListener(event, listener, &listenerId);
    return listenerId;
}

void AutoTransport::Server::RemoveListener(const Guid& id) {
    if (const boost::shared_ptr<orutransport::Server> sock = GetSocketServer()) sock->RemoveListener(id);
    if (const boost::shared_ptr<orutransport::Server> com = GetComServer()) com->RemoveListener(id);
}

bool AutoTransport::Server::WaitRegistered(uint32_t timeoutMs) {
    const boost::shared_ptr<orutransport::Server> com = GetComServer();
    // Without a COM half there is no registration to wait for: a socket-only server answers true
    // at once, a closed one false.
    if (!com) return !IsClosed();
    // Init stored a COM transporter's server here.
    return boost::static_pointer_cast<ComTransport::Server>(com)->WaitRegistered(timeoutMs);
}

std::string AutoTransport::Server::GetInternalPortSpec() {
    const boost::shared_ptr<orutransport::Server> com = GetComServer();
    return com ? com->GetPortSpec() : std::string("invalid-internal");
}

std::string AutoTransport::Server::GetExternalPortSpec() {
    const boost::shared_ptr<orutransport::Server> sock = GetSocketServer();
    return sock ? sock->GetPortSpec() : std::string("invalid-external");
}

// Joins both halves with "::", a missing half showing its placeholder: a socket-only server reads
// "invalid-internal::" followed by the socket's own spec.
std::string AutoTransport::Server::GetPortSpec() {
    std::string spec = GetInternalPortSpec();
    spec += "::";
    spec += GetExternalPortSpec();
    return spec;
}

// Empty once the server is closed or the transporter is gone, so callers must check it.
boost::shared_ptr<AutoTransport> AutoTransport::Server::GetParentAutoTransporter() {
    std::lock_guard<std::mutex> lock(serverLock);
    return parent.lock();
}

// Returns a copy so that callers use the half without holding serverLock, and the half outlives a
// concurrent Close until they let go.
boost::shared_ptr<orutransport::Server> AutoTransport::Server::GetSocketServer() {
    std::lock_guard<std::mutex> lock(serverLock);
    return socketServer;
}

boost::shared_ptr<orutransport::Server> AutoTransport::Server::GetComServer() {
    std::lock_guard<std::mutex> lock(serverLock);
    return comServer;
}

}  // namespace orutransport
