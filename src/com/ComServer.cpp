/*
 * Publishes a service GUID as a COM class object and makes a session of each endpoint accepted by
 * SessionCreate. ServerStart returns once Init has made the factory and posted the registration to
 * the parent's COM pool, so the outcome comes later, through WaitRegistered. The factory, the
 * cookie and the closed flag share registrationLock, which settles the race between the posted
 * registration and Close. Session ids, session ends and incoming data are passed on to the parent
 * transporter.
 */
#include <orutransport/ComTransport.hpp>

#include <orutransport/ComTransportEndPoint.hpp>
#include <orutransport/ComTransportEndPointFactory.hpp>
#include <orutransport/ScopedComInit.hpp>

#include "ComLog.hpp"

#include <orucom/Runtime.hpp>

#include <orucore/Strings.hpp>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

namespace orutransport {

boost::shared_ptr<ComTransport::Server> ComTransport::ServerStart(const Guid& serviceId) {
    if (!initialized) return boost::shared_ptr<Server>();
    boost::shared_ptr<ComTransport> t = GetComTransportPtr();
    if (!t) return boost::shared_ptr<Server>();
    boost::shared_ptr<Server> server(new Server(t));
    // Must precede Init, which needs the self pointer for the factory's container and for the
    // posted job. The constructor cannot set it, as no shared pointer exists yet.
    server->SetWeakPtr(server);
    if (!server->Init(serviceId)) return boost::shared_ptr<Server>();
    return server;
}

// Cookie 0 stands for "not registered" in Close and WaitRegistered.
ComTransport::Server::Server(boost::shared_ptr<ComTransport> parent)
    : GenericServer(parent), factory(nullptr), registrationCookie(0), registrationClosed(false) {
    GetLogger()("ComServer::ctor %x, parent=%x", comlog::Address(this), comlog::Address(parent.get()));
}

ComTransport::Server::~Server() {
    GetLogger()("ComServer::dtor %x", comlog::Address(this));
    // A repeated Close finds no factory and no cookie, so it revokes and releases nothing twice.
    Close();
}

boost::shared_ptr<ComTransport::Server> ComTransport::Server::GetServerPtr() {
    // The cast is unchecked: it relies on SetWeakPtr having been given a ComTransport::Server, as
    // ServerStart does.
    return boost::static_pointer_cast<Server>(GetSelf());
}

boost::shared_ptr<ComTransport> ComTransport::Server::GetParentComTransporter() {
    return boost::static_pointer_cast<ComTransport>(GetParentTransporter());
}

boost::shared_ptr<ComTransportEndPointContainer> ComTransport::Server::GetComTransportEndPointContainer() {
    return GetServerPtr();
}

bool ComTransport::Server::Init(const Guid& serviceId) {
    boost::shared_ptr<ComTransport> parent = GetParentComTransporter();
    GetLogger()("ComServer::Init %x, starting with parent=%x", comlog::Address(this), comlog::Address(parent.get()));
    if (!parent) return false;
    // When a unique id is made here, the caller learns it from GetServiceID or GetPortSpec.
    service = serviceId == Guid("00000000-0000-0000-0000-000000000000") ? Guid::CreateUnique() : serviceId;
    ComTransportEndPointFactory* made = new ComTransportEndPointFactory(GetComTransportEndPointContainer());
    {
        boost::lock_guard<boost::mutex> hold(registrationLock);
        // Stored before the job is posted, because InitExecute registers nothing while factory is
        // null.
        factory = made;
    }
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool = parent->GetComThreadpool();
    // The job binds a weak pointer, so a queued registration does not keep a dropped server alive.
    if (pool) pool->Post(boost::bind(&Server::StaticInitExecute, GetWeakPtr()), 0);
    GetLogger()("ComServer::Init %x, finished", comlog::Address(this));
    return true;
}

void ComTransport::Server::StaticInitExecute(boost::weak_ptr<GenericServer> weakServer) {
    // The locked pointer keeps the server alive through InitExecute, including the Close it may
    // make.
    boost::shared_ptr<Server> server = boost::static_pointer_cast<Server>(weakServer.lock());
    if (server) server->InitExecute();
}

void ComTransport::Server::InitExecute() {
    GetLogger()("ComServer::InitExecute %x, starting", comlog::Address(this));
    bool registered = false;
    // Stays S_OK when Close came first and no registration was tried, so the log then shows a
    // failed registration without a layer answer.
    orucom::HRESULT answer = orucom::S_OK;
    {
        // Held across the registration: Close takes the cookie under it, so it always sees a
        // registration made here, and a Close that came first leaves nothing to register.
        boost::lock_guard<boost::mutex> hold(registrationLock);
        if (factory != nullptr && !registrationClosed) {
            orucom::DWORD cookie = 0;
            // Other processes can reach the object, and one registration serves any number of
            // clients. Only S_OK counts as registered; on any other answer the cookie stays 0.
            const orucom::HRESULT hr =
                orucom::CoRegisterClassObject(service.GetGUID(), factory, orucom::CLSCTX_LOCAL_SERVER,
                                              orucom::REGCLS_MULTIPLEUSE, &cookie);
            registered = hr == orucom::S_OK;
            if (registered) registrationCookie = cookie;
            answer = hr;
        }
        // After a failed registration this wakes waiters whose condition is still false; the Close
        // below sets registrationClosed and ends their wait.
        registrationChanged.notify_all();
    }
    // What the layer answered, so that a host can tell a service taken by another process from
    // a process out of memory or threads.
    if (!registered && answer != orucom::S_OK)
        GetLogger()("ComServer::InitExecute %x, CoRegisterClassObject answered %x", comlog::Address(this),
                    (unsigned)answer);
    if (!registered) GetLogger()("ComServer::Init %x, failed to register!", comlog::Address(this));
    GetLogger()("ComServer::Init %x, finished with %d", comlog::Address(this), registered ? 1 : 0);
    // Runs after the block has released registrationLock, which Close takes itself.
    if (!registered) Close();
}

bool ComTransport::Server::WaitRegistered(uint32_t timeoutMs) {
    boost::unique_lock<boost::mutex> hold(registrationLock);
    // The wait releases the mutex, so InitExecute and Close can change the state meanwhile. The
    // predicate is checked again after each wake-up, and a timeout of 0 only looks at the current
    // state.
    registrationChanged.timed_wait(hold, boost::posix_time::milliseconds(timeoutMs),
                                   [this] { return registrationCookie != 0 || registrationClosed; });
    // False covers a timeout, a failed registration and a closed server alike.
    return registrationCookie != 0;
}

Guid ComTransport::Server::GetServiceID() { return service; }

std::string ComTransport::Server::GetPortSpec() {
    const std::string text = orucore::utility::UTF16to8(service.AsString());
    // Going through c_str() ends the text at its first NUL character, if it holds one.
    return std::string(text.c_str());
}

void ComTransport::Server::Close() {
    GetLogger()("ComServer::Close %x start", comlog::Address(this));
    ComTransportEndPointFactory* oldFactory;
    uint32_t cookie;
    {
        boost::lock_guard<boost::mutex> hold(registrationLock);
        // The state is taken and cleared in one step under the lock, so of several closes only one
        // gets the cookie and the factory. The calls into COM follow with the lock free.
        oldFactory = factory;
        cookie = registrationCookie;
        factory = nullptr;
        registrationCookie = 0;
        registrationClosed = true;
        registrationChanged.notify_all();
    }
    if (cookie != 0) {
        // Close may run on a thread that has not initialised COM, which the revoke needs.
        ScopedComInit apartment;
        GetLogger()("ComServer::Close %x, revoking published object...", comlog::Address(this));
        orucom::CoRevokeClassObject(cookie);
        GetLogger()("ComServer::Close %x, revoked", comlog::Address(this));
    }
    // Comes after the revoke, so the layer no longer offers the factory to new clients when its
    // container lets it go.
    if (oldFactory != nullptr) oldFactory->ContainerRelease();
    GetLogger()("ComServer::Close %x end", comlog::Address(this));
    // The base class closes last, when the service is no longer published.
    GenericServer::Close();
}

Logger ComTransport::Server::GetLogger() { return GenericServer::GetLogger(); }

uint64_t ComTransport::Server::CreateSessionID() {
    boost::shared_ptr<ComTransport> parent = GetParentComTransporter();
    // Ids come from the transporter, so its servers draw on one source. Without a parent the
    // answer is 0.
    return parent ? parent->CreateSessionID() : 0;
}

bool ComTransport::Server::SessionCreate(ComTransportEndPoint* endpoint) {
    boost::shared_ptr<ComTransport> parent = GetParentComTransporter();
    GetLogger()("ComServer::SessionCreate %x, parent=%x", comlog::Address(this), comlog::Address(parent.get()));
    if (endpoint == nullptr || !parent) return false;
    // The session takes over the endpoint's id instead of drawing a new one.
    boost::shared_ptr<ServerSession> session(
        new ServerSession(endpoint->GetID(), parent, this, GetListenerManager(), endpoint));
    // A session the table refuses is never announced, and the caller gets false.
    if (SessionTable_Add(session, true, false) != TransportError_Success) return false;
    // Announces the session: its open listeners run on the callback executor before any message.
    session->PostIncoming(MessageBuffer(), false);
    return true;
}

void ComTransport::Server::SessionEnd(ComTransportEndPoint* endpoint) {
    boost::shared_ptr<ComTransport> parent = GetParentComTransporter();
    // Nothing happens here once the transporter is gone.
    if (parent) parent->SessionEnd(endpoint);
}

bool ComTransport::Server::SessionData(ComTransportEndPoint* endpoint, const unsigned char* data, uint32_t length) {
    boost::shared_ptr<ComTransport> parent = GetParentComTransporter();
    // False means that the transporter is gone or did not accept the data.
    return parent && parent->SessionData(endpoint, data, length);
}

}  // namespace orutransport
