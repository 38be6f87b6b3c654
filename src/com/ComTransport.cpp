#include <orutransport/ComTransport.hpp>

#include <orutransport/ComTransportEndPoint.hpp>
#include <orutransport/ComTransportEndPointFactory.hpp>
#include <orutransport/DeferredRelease.hpp>
#include <orutransport/SessionFacade.hpp>

#include "ComCallDeadline.hpp"
#include "ComLog.hpp"

#include <orucom/Runtime.hpp>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <vector>

namespace orutransport {

namespace {

// The transporter whose COM pool runs the current thread, and whether that thread entered the
// apartment; set by the pool's init hook, cleared by its fini hook.
thread_local const ComTransport* t_poolOwner = nullptr;
thread_local bool t_poolInApartment = false;
// The logger of a transporter destroyed on one of its own pool threads: that thread's fini hook
// runs after the transporter is gone and logs through this copy.
thread_local Logger t_poolOwnerLogger = nullptr;

// The session whose queue the incoming Write running on this thread filled.
boost::shared_ptr<ComTransport::Session>& HeldSession() {
    static thread_local boost::shared_ptr<ComTransport::Session> held;
    return held;
}

}  // namespace

boost::shared_ptr<ComTransport> ComTransport::Create(int callbackThreads, int comThreads) {
    return Create(orucore::threads::CreateAsyncThreadedExecutor("Com Transport Thread Pool", callbackThreads,
                                                                orucore::threads::ThreadPriority_Normal,
                                                                boost::function<void()>(), boost::function<void()>()),
                  comThreads);
}

struct ComTransport::HostRelease {
    void operator()(ComTransport* transport) {
        transport->ReleasedByHost();
        // May be the object's last reference, and destroy it.
        boost::shared_ptr<ComTransport> last;
        last.swap(object);
    }

    boost::shared_ptr<ComTransport> object;
};

boost::shared_ptr<ComTransport> ComTransport::Create(
    const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& callbackExecutor, int comThreads) {
    // Two counts. The object's: a turn on the COM pool holds it for its duration, so its last
    // reference may go there, and the close joins that pool. The host's, answered here and
    // handed out as the transporter's own pointer, holds one reference on the object: a turn
    // that waits in a Write for a receiver must not keep a transporter that the host let go.
    boost::shared_ptr<ComTransport> object(new ComTransport(), DeferredDelete());
    object->lifetime = object;
    boost::shared_ptr<ComTransport> t(object.get(), HostRelease{object});
    object.reset();
    if (!t->ComInit(callbackExecutor, comThreads, t)) return boost::shared_ptr<ComTransport>();
    return t;
}

bool ComTransport::IsOwnThread() const { return t_poolOwner == this || IncomingComCall::Running(); }

ComTransport::ComTransport() : initialized(false), clientFactory(nullptr), hostReleased(false) {
    GetLogger()("ComTransport::ctor");
}

ComTransport::~ComTransport() {
    GetLogger()("ComTransport::dtor");
    Close();
}

bool ComTransport::ComInit(const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& callbackExecutor,
                           int comThreads, boost::shared_ptr<ComTransport> self) {
    if (!GenericTransporter::Init(callbackExecutor, self)) return false;
    try {
        clientFactory = new ComTransportEndPointFactory(GetComTransportEndPointContainerPtr());
        // The hooks run on pool threads only while the pool runs; the close joins it before
        // anything of the transporter goes, and never on one of its own threads.
        boost::function<void()> init = boost::bind(&ComTransport::ComThreadpoolInit, this);
        boost::function<void()> fini = boost::bind(&ComTransport::ComThreadpoolFini, this);
        comThreadpool = orucore::threads::CreateAsyncThreadedExecutor("ComTransport Thread Pool", comThreads,
                                                                      orucore::threads::ThreadPriority_Normal, init, fini);
    } catch (...) {
        GetLogger()("ComTransport::ComInit: could not init compool");
        return false;
    }
    initialized = true;
    GetLogger()("ComTransport::ComInit: ready to roll");
    return true;
}

void ComTransport::ComThreadpoolInit(ComTransport* transport) {
    const orucom::HRESULT hr = orucom::CoInitializeEx(nullptr, orucom::COINIT_MULTITHREADED);
    t_poolInApartment = hr == orucom::S_OK || hr == orucom::S_FALSE;
    t_poolOwner = transport;
    transport->GetLogger()("ComTransport: ComThreadpoolInit, cool=%d", t_poolInApartment ? 1 : 0);
}

void ComTransport::ComThreadpoolFini(ComTransport* transport) {
    // A close on this very thread cleared the owner: the transporter may be freed by now.
    const Logger log = t_poolOwner == transport ? transport->GetLogger() : t_poolOwnerLogger;
    if (log != nullptr) log("ComTransport: ComThreadpoolFini");
    // Only an entry that succeeded is left.
    if (t_poolInApartment) orucom::CoUninitialize();
    t_poolInApartment = false;
    t_poolOwner = nullptr;
    t_poolOwnerLogger = nullptr;
}

void ComTransport::SetLogger(Logger newLogger, ZelLogger zelLogger) {
    ComTransportEndPointFactory* factory;
    {
        boost::lock_guard<boost::mutex> hold(comFieldsLock);
        factory = clientFactory;
    }
    if (factory != nullptr) factory->SetLogger(newLogger);
    GenericTransporter::SetLogger(newLogger, zelLogger);
}

void ComTransport::Close() {
    GetLogger()("ComTransport::Close");
    ComTransportEndPointFactory* factory;
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool;
    {
        boost::lock_guard<boost::mutex> hold(comFieldsLock);
        factory = clientFactory;
        clientFactory = nullptr;
        pool.swap(comThreadpool);
        initialized = false;
    }
    // First the pool: nothing the closing below does can start COM work any more.
    if (pool) {
        // On one of our pool threads (its turn held the last reference) the join leaves this
        // thread out, and its fini hook runs after we are gone.
        if (t_poolOwner == this) {
            t_poolOwnerLogger = GetLogger();
            t_poolOwner = nullptr;
        }
        pool->Stop();
        pool->Join();
        pool.reset();
    }
    if (factory != nullptr) factory->ContainerRelease();
    // Servers that are stopped hold the close of their sessions' unadvises that long in all.
    const ComCallDeadline::Budget unadvises(kUnadviseWait);
    GenericTransporter::Close();
}

void ComTransport::ReleasedByHost() {
    std::vector<orucom::ISequentialStream*> writes;
    {
        boost::lock_guard<boost::mutex> hold(turnsLock);
        hostReleased = true;
        // A session is in the set only while its turn holds it and its COM lock.
        for (Session* session : turning) {
            orucom::ISequentialStream* target = session->StopWrites();
            if (target != nullptr) writes.push_back(target);
        }
    }
    for (orucom::ISequentialStream* target : writes) {
        GetLogger()("ComTransport::ReleasedByHost: ending the connection of a write in flight, peer=%x",
                    comlog::Address(target));
        Session::EndWrite(target);
    }
}

ComTransportEndPointFactory* ComTransport::GetClientEndPointFactory() {
    boost::lock_guard<boost::mutex> hold(comFieldsLock);
    return initialized ? clientFactory : nullptr;
}

boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> ComTransport::GetComThreadpool() {
    boost::lock_guard<boost::mutex> hold(comFieldsLock);
    return comThreadpool;
}

boost::shared_ptr<ComTransport> ComTransport::GetComTransportPtr() {
    return boost::static_pointer_cast<ComTransport>(GetGenericTransporterPtr());
}

boost::shared_ptr<ComTransportEndPointContainer> ComTransport::GetComTransportEndPointContainerPtr() {
    return GetComTransportPtr();
}

Logger ComTransport::GetLogger() { return GenericTransporter::GetLogger(); }

uint64_t ComTransport::CreateSessionID() { return GetNextSessionID(); }

bool ComTransport::SessionCreate(ComTransportEndPoint*) { return false; }

boost::shared_ptr<ComTransport::Session> ComTransport::SessionTable_FindEndPoint(ComTransportEndPoint* endpoint) {
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(SessionTable_Find(endpoint->GetID()));
    // After the id counter wrapped, a newer session may carry the same id over another endpoint.
    if (session && session->endPointIdentity.load(std::memory_order_acquire) != endpoint) {
        return boost::shared_ptr<Session>();
    }
    return session;
}

void ComTransport::SessionEnd(ComTransportEndPoint* endpoint) {
    GetLogger()("ComTransport::SessionEnd ep=%x, id=%lld", comlog::Address(endpoint), (long long)endpoint->GetID());
    boost::shared_ptr<Session> session = SessionTable_FindEndPoint(endpoint);
    if (!session) return;
    session->PostIncoming(MessageBuffer(), true);
    session->WakeHold();
}

bool ComTransport::SessionData(ComTransportEndPoint* endpoint, const unsigned char* data, uint32_t length) {
    const uint64_t id = endpoint->GetID();
    GetLogger()("ComTransport::SessionData ep=%x, id=%lld, len=%d", comlog::Address(endpoint), (long long)id,
                (int)length);
    boost::shared_ptr<Session> session = SessionTable_FindEndPoint(endpoint);
    if (!session) {
        GetLogger()("ComTransport::SessionData could not find session id=%lld", (long long)id);
        return false;
    }
    if (session->IsHeld()) {
        // A sender waits for each Write's answer: one that sends on while the last is held is
        // refused before anything of it is queued, so that it holds neither memory nor a thread.
        GetLogger()("ComTransport::SessionData id=%lld, refused: a write of the session is held", (long long)id);
        return false;
    }
    MessageBuffer copy;
    try {
        copy = boost::make_shared<std::vector<unsigned char>>(data, data + length);
    } catch (...) {
        GetLogger()("ComTransport::SessionData could not dup message for id=%lld, len=%d", (long long)id, (int)length);
        return false;
    }
    session->PostIncoming(copy, false);
    // Taken, and the queue is over its bound: a Write from another process returns once the
    // job took the queue, so that the rest of the sender's output stays in the sender. One of
    // this process is not held: its bytes cost this process the same in either queue, and
    // holding its pool turn would only let a close of the sending session wait for our job.
    if (session->IsIncomingFull() && comlog::CallerWaits() && session->TakeHold()) HeldSession() = session;
    return true;
}

void ComTransport::ServeIncomingHold() {
    // Outlives the session reference: a last transporter reference dropped with it closes
    // elsewhere, as inside any incoming call.
    IncomingComCall incoming;
    boost::shared_ptr<Session> session;
    session.swap(HeldSession());
    if (session) session->HoldIncoming();
}

boost::shared_ptr<orutransport::Session> ComTransport::ClientStart(const Guid& service) {
    if (!initialized) return boost::shared_ptr<orutransport::Session>();
    boost::shared_ptr<ComTransport> t = GetComTransportPtr();
    if (!t) return boost::shared_ptr<orutransport::Session>();

    boost::shared_ptr<ClientSession> session(new ClientSession(CreateSessionID(), t));
    boost::shared_ptr<SessionFacade> handle;
    {
        boost::lock_guard<boost::recursive_mutex> hold(GetHandlerLock(session));
        if (!session->Init(service)) return boost::shared_ptr<orutransport::Session>();
        if (SessionTable_Add(session, true, true) != TransportError_Success) {
            return boost::shared_ptr<orutransport::Session>();
        }
        handle = CreateSessionFacade(session->GetID(), true, false, false);
        // Only now may the connect turn run: it looks the session up in the table. An open
        // listener that sent has started it already; this start then only queues nothing.
        session->PostOutgoing(MessageBuffer());
    }
    return handle;
}

boost::recursive_mutex& ComTransport::GetComLock(boost::shared_ptr<Session> session) { return session->comLock; }

int ComTransport::NotifyOutgoingExecute(uint64_t id) {
    GetLogger()("ComTransport::NotifyOutgoingExecute id=%lld", (long long)id);
    // Held to the very end: the turn may hold the object's last reference, and nothing of this
    // transporter may run after that one goes. Not one of the host's: a turn never keeps the
    // transporter open. Empty while the transporter is being destroyed, whose close closes the
    // session.
    const boost::shared_ptr<ComTransport> self = lifetime.lock();
    boost::shared_ptr<Session> session;
    if (self) session = boost::dynamic_pointer_cast<Session>(SessionTable_Find(id));
    if (!session) {
        GetLogger()("ComTransport::NotifyOutgoingExecute could not find session id=%lld", (long long)id);
        return 0;
    }
    bool result;
    bool ran;
    bool success;
    int count;
    {
        boost::lock_guard<boost::recursive_mutex> hold(GetComLock(session));
        {
            boost::lock_guard<boost::mutex> turns(turnsLock);
            if (hostReleased) {
                GetLogger()("ComTransport::NotifyOutgoingExecute id=%lld, the host let go, nothing is sent",
                            (long long)id);
                return 0;
            }
            turning.insert(session.get());
        }
        // Left before the COM lock is, whatever PerformIO does: the set never names a session
        // whose turn has ended.
        struct Running {
            ~Running() {
                boost::lock_guard<boost::mutex> turns(transport->turnsLock);
                transport->turning.erase(session);
            }
            ComTransport* transport;
            Session* session;
        } running{this, session.get()};
        session->sendLoopRan = false;
        result = session->PerformIO();
        ran = session->sendLoopRan;
        success = session->sendLoopSuccess;
        count = session->sendLoopCount;
    }
    // Completing the run may close the session, which takes its handler lock and then the COM
    // lock; so it runs with the COM lock released.
    if (ran) session->FinishSendLoop(success, count);
    GetLogger()("ComTransport::NotifyOutgoingExecute finished id=%lld, success=%d", (long long)id, result ? 1 : 0);
    return 1;
}

}  // namespace orutransport
