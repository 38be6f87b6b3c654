/*
 * Puts a socket transport and a COM transport behind one interface and sends each call on a
 * session to the transport that opened it. CreateOn builds the object, and AutoInit makes both
 * sub-transporters on one executor and hooks open and close listeners into them. Those listeners
 * keep sessionTypes, a map from session id to owning transport, which SessionFind reads for the
 * by-id calls. mainLock guards the two handles and is held just long enough to copy or swap one,
 * so sub-transporters are called without it. Client starts prefer COM for a local host and fall
 * back to a socket.
 */
#include <orutransport/AutoTransport.hpp>

#include "PortSpec.hpp"

#include <orutransport/ComTransport.hpp>
#include <orutransport/DeferredRelease.hpp>
#include <orutransport/GenericTransporter.hpp>
#include <orutransport/SocketTransport.hpp>

#include <boost/bind/bind.hpp>

#include <exception>
#include <utility>

namespace orutransport {

using boost::placeholders::_1;

// Marks "no service": the ClientStart that takes host, port and service skips COM for it. It has
// to stay equal to portspec::NoService(), which is what ParseService and Read return for a spec
// that names no service.
const Guid AutoTransport::ServiceInvalid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
const Guid AutoTransport::ServiceRandom("00000000-0000-0000-0000-000000000000");
// The value stands in the class; this line gives the constant its storage, which is needed once
// code takes its address or binds a reference to it.
const int32_t AutoTransport::PortInvalid;
const int32_t AutoTransport::PortRandom;

// A strong reference, guarded by s_singletonLock. Once GetDefault has filled it, the default
// instance outlives the callers that asked for it.
boost::shared_ptr<AutoTransport> AutoTransport::s_singleton;
std::mutex AutoTransport::s_singletonLock;

// The identity of an executor that Create made: its threads carry it in t_callbackPool.
struct AutoTransport::PoolTag {};

namespace {

// Null on a thread that no Create-made executor has marked. It is compared by address in
// IsOwnThread and never dereferenced.
thread_local const void* t_callbackPool = nullptr;
// How many listener calls of auto transporters this thread is inside. A last reference that
// goes there would close the sub-transporter whose dispatch is running.
thread_local int t_listenerDepth = 0;

// A counter and not a flag, so that a listener call nested in another leaves the thread marked
// when the inner one ends. The destructor also covers early returns and exceptions, and a copy
// would decrement twice for one increment.
struct ListenerCall {
    ListenerCall() { ++t_listenerDepth; }
    ~ListenerCall() { --t_listenerDepth; }
    ListenerCall(const ListenerCall&) = delete;
    ListenerCall& operator=(const ListenerCall&) = delete;
};

}  // namespace

// Makes an executor of its own and passes it a hook that stamps the tag on its threads, by which
// IsOwnThread later knows them without taking a lock.
boost::shared_ptr<AutoTransport> AutoTransport::Create(int threads, int comThreads) {
    // The tag lives as long as the executor's hooks, so no later tag can share its address
    // while a thread still carries it.
    const std::shared_ptr<const PoolTag> tag = std::make_shared<const PoolTag>();
    const boost::function<void()> markThread = [tag] { t_callbackPool = tag.get(); };
    return CreateOn(orucore::threads::CreateAsyncThreadedExecutor("Auto Transport Thread Pool", threads,
                                                                  orucore::threads::ThreadPriority_Normal, markThread,
                                                                  boost::function<void()>()),
                    comThreads, tag);
}

boost::shared_ptr<AutoTransport> AutoTransport::Create(
    const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads) {
    // Threads of a caller's executor carry no tag of ours. With an empty tag IsOwnThread skips
    // that test and relies on the listener depth and on what the sub-transporters answer.
    return CreateOn(executor, comThreads, std::shared_ptr<const PoolTag>());
}

boost::shared_ptr<AutoTransport> AutoTransport::CreateOn(
    const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads,
    const std::shared_ptr<const PoolTag>& tag) {
    boost::shared_ptr<AutoTransport> transporter(new AutoTransport(), DeferredDelete());
    // Set before AutoInit, because IsOwnThread reads poolTag without a lock and AutoInit is what
    // first makes the object reachable from other threads, through the listeners.
    transporter->poolTag = tag;
    // On failure the caller gets null, and the half-built object goes with this last reference; a
    // socket transport that was already made is released by the Close in the destructor.
    if (!transporter->AutoInit(executor, comThreads, transporter)) return boost::shared_ptr<AutoTransport>();
    return transporter;
}

// Starts with the do-nothing logger, and SetLogger puts the same one in place of null, so
// GetLogger() can be called through at once without a test.
AutoTransport::AutoTransport() : logger(&GenericTransporter::nullLogger) {}

AutoTransport::~AutoTransport() {
    GetLogger()("AutoTransport::dtor");
    AutoTransport::Close();
}

// The acquire pairs with the release in SetLogger: a thread that sees a new logger also sees what
// was written before it was set.
Logger AutoTransport::GetLogger() const { return logger.load(std::memory_order_acquire); }

// Takes the owning pointer as an argument because the object cannot derive a weak reference to
// itself from a plain this. It returns false at the first part that can't be made, and leaves what
// is already stored for the destructor.
bool AutoTransport::AutoInit(const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor,
                             int comThreads, boost::shared_ptr<AutoTransport> selfPtr) {
    // Only weak references go into self and the listeners. This object owns the sub-transporters
    // and they hold the listeners, so a strong one would close a cycle and the destructor would
    // never run.
    const boost::weak_ptr<AutoTransport> weakSelf = selfPtr;
    {
        std::lock_guard<std::mutex> lock(mainLock);
        self = weakSelf;
    }
    if (!executor) return false;

    const boost::shared_ptr<SocketTransport> sock = SocketTransport::Create(executor);
    if (!sock) return false;
    // Both listeners are in place before the handle is published in socketTransport. The other
    // order would let a session start through this object with no entry in sessionTypes, and by-id
    // calls would answer NoSession for it.
    sock->AddListenerOpen(boost::bind(&AutoTransport::StaticSessionOpenHandler, _1, weakSelf, TypeSocket));
    sock->AddListenerClose(boost::bind(&AutoTransport::StaticSessionCloseHandler, _1, weakSelf, TypeSocket));
    {
        std::lock_guard<std::mutex> lock(mainLock);
        socketTransport = sock;
    }

    // Given the same executor as the socket side, so the listeners of both transports share one
    // set of callback threads. The listeners are again hooked in before the handle is published.
    const boost::shared_ptr<ComTransport> com = ComTransport::Create(executor, comThreads);
    if (!com) return false;
    com->AddListenerOpen(boost::bind(&AutoTransport::StaticSessionOpenHandler, _1, weakSelf, TypeCom));
    com->AddListenerClose(boost::bind(&AutoTransport::StaticSessionCloseHandler, _1, weakSelf, TypeCom));
    {
        std::lock_guard<std::mutex> lock(mainLock);
        comTransport = com;
    }
    return true;
}

// Tells whether the calling thread belongs to this transporter's machinery or is inside a listener
// call. The two thread-local tests come first as they need no lock. The sub-transporters are asked
// last, through copied handles, so their own locking never nests inside mainLock. The depth
// counter is shared by all auto transporters, so a listener call of another one also gives true.
bool AutoTransport::IsOwnThread() const {
    if (t_listenerDepth > 0) return true;
    if (poolTag && t_callbackPool == poolTag.get()) return true;
    boost::shared_ptr<SocketTransport> sock;
    boost::shared_ptr<ComTransport> com;
    {
        std::lock_guard<std::mutex> lock(mainLock);
        sock = socketTransport;
        com = comTransport;
    }
    return (sock && sock->IsOwnThread()) || (com && com->IsOwnThread());
}

// Servers go first, then the socket side, then COM. It may run again, as it does when the
// destructor follows an explicit Close: the fields are then empty and the resets do nothing. Only
// this object's references are dropped, so a handle that a caller copied earlier keeps its
// sub-transporter alive until it goes too.
void AutoTransport::Close() {
    GetLogger()("AutoTransport::Close");
    ServerTable_Clear();
    // Each handle leaves its field under the lock and goes outside it: the sub-transporter's
    // close runs its close listeners, which come back here.
    boost::shared_ptr<SocketTransport> sock;
    {
        std::lock_guard<std::mutex> lock(mainLock);
        sock.swap(socketTransport);
    }
    sock.reset();
    boost::shared_ptr<ComTransport> com;
    {
        std::lock_guard<std::mutex> lock(mainLock);
        com.swap(comTransport);
    }
    com.reset();
}

// Null before AutoInit has stored self, and again once the last strong reference is gone, so also
// during the destructor.
boost::shared_ptr<AutoTransport> AutoTransport::GetAutoTransportPtr() {
    std::lock_guard<std::mutex> lock(mainLock);
    return self.lock();
}

// Returns a copy, which keeps the transporter alive through the caller's use even if Close empties
// the field meanwhile. Null before AutoInit stores it and after Close, so callers test the result.
boost::shared_ptr<SocketTransport> AutoTransport::GetSocketTransportPtr() {
    std::lock_guard<std::mutex> lock(mainLock);
    return socketTransport;
}

boost::shared_ptr<ComTransport> AutoTransport::GetComTransportPtr() {
    std::lock_guard<std::mutex> lock(mainLock);
    return comTransport;
}

// Session-type bookkeeping. The listeners run under the session's handler lock, which comes
// before the session-type lock.

TransportError AutoTransport::StaticSessionOpenHandler(boost::shared_ptr<Session> session,
                                                       boost::weak_ptr<AutoTransport> transporter,
                                                       AutoTransport_Type type) {
    const ListenerCall call;  // outlives the strong reference below
    const boost::shared_ptr<AutoTransport> t = transporter.lock();
    // The weak reference is dead as soon as the last strong one goes. Close listeners that run
    // during the destructor's own Close therefore end here and never touch the dying object.
    if (!t) return TransportError_ParentGone;
    t->SessionAdd(session->GetID(), type);
    return TransportError_Success;
}

TransportError AutoTransport::StaticSessionCloseHandler(boost::shared_ptr<Session> session,
                                                        boost::weak_ptr<AutoTransport> transporter,
                                                        AutoTransport_Type type) {
    // Declared before t and so destroyed after it. If t turns out to be the last reference, the
    // count is still above zero while it goes, and IsOwnThread answers true.
    const ListenerCall call;
    const boost::shared_ptr<AutoTransport> t = transporter.lock();
    if (!t) return TransportError_ParentGone;
    t->SessionRemove(session->GetID(), type);
    return TransportError_Success;
}

// Both transports may hold a session with the same id, so an entry has two slots, and 0 in second
// means no other owner. If the socket side opens id 7 the entry is {TypeSocket, 0}; if COM then
// opens its own 7 it becomes {TypeSocket, TypeCom}. A repeated open by a recorded owner changes
// nothing.
void AutoTransport::SessionAdd(uint64_t id, AutoTransport_Type type) {
    std::lock_guard<std::mutex> lock(sessionTypeLock);
    const auto it = sessionTypes.find(id);
    if (it == sessionTypes.end()) {
        sessionTypes.emplace(id, SessionOwners{type, AutoTransport_Type(0)});
    } else if (it->second.first != type && it->second.second == 0) {
        it->second.second = type;
    }
    GetLogger()("AutoServer::SessionAdd sessid=%lld, type=%d, total_size=%d", (long long)id, (int)type,
                (int)sessionTypes.size());
}

void AutoTransport::SessionRemove(uint64_t id, AutoTransport_Type type) {
    std::lock_guard<std::mutex> lock(sessionTypeLock);
    const auto it = sessionTypes.find(id);
    // Only the owner's own close takes it out: the other transport may hold the id too.
    if (it != sessionTypes.end()) {
        SessionOwners& owners = it->second;
        if (owners.second == type) {
            owners.second = AutoTransport_Type(0);
        } else if (owners.first == type) {
            if (owners.second != 0) {
                // The remaining owner moves up, because SessionFind looks at first alone. From
                // {TypeSocket, TypeCom}, a socket close leaves {TypeCom, 0} and calls on the id
                // now reach COM; the COM close after it erases the entry.
                owners.first = owners.second;
                owners.second = AutoTransport_Type(0);
            } else {
                sessionTypes.erase(it);
            }
        }
    }
    GetLogger()("AutoServer::SessionRemove sessid=%lld, type=%d, total_size=%d", (long long)id, (int)type,
                (int)sessionTypes.size());
}

// Takes the two locks one after the other, never nested, so it adds no lock order of its own. When
// both transports hold the id, the one that opened it first gets the call. The result is null for
// an unknown id, and also for a known one whose transport Close has already taken out.
boost::shared_ptr<Transporter> AutoTransport::SessionFind(uint64_t id) {
    AutoTransport_Type type;
    {
        std::lock_guard<std::mutex> lock(sessionTypeLock);
        const auto it = sessionTypes.find(id);
        if (it == sessionTypes.end()) return boost::shared_ptr<Transporter>();
        type = it->second.first;
    }
    std::lock_guard<std::mutex> lock(mainLock);
    if (type == TypeSocket) return socketTransport;
    return comTransport;
}

// The by-id calls share this shape: find the owner, hold it in a local for the length of the call,
// forward. NoSession covers both an unknown id and a closed transport; other results come from the
// owner itself.
TransportError AutoTransport::SessionSendMessageCopy(uint64_t id, const unsigned char* data, uint64_t length) {
    const boost::shared_ptr<Transporter> t = SessionFind(id);
    return t ? t->SessionSendMessageCopy(id, data, length) : TransportError_NoSession;
}

// The message is taken by value and moved on only when an owner is found; otherwise it ends with
// this call.
TransportError AutoTransport::SessionSendMessage(uint64_t id, MessageBuffer message) {
    const boost::shared_ptr<Transporter> t = SessionFind(id);
    return t ? t->SessionSendMessage(id, std::move(message)) : TransportError_NoSession;
}

// Without an owner the result is a default Guid, and listenerId is neither read nor written.
Guid AutoTransport::SessionAddListener(uint64_t id, TransportEvent event, boost::any listener, Guid* listenerId) {
    const boost::shared_ptr<Transporter> t = SessionFind(id);
    return t ? t->SessionAddListener(id, event, std::move(listener), listenerId) : Guid();
}

void AutoTransport::SessionRemoveListener(uint64_t id, const Guid& listenerId) {
    if (const boost::shared_ptr<Transporter> t = SessionFind(id)) t->SessionRemoveListener(id, listenerId);
}

// An id that is not in the map is ignored without a report, so a close that arrives after the
// session has gone does nothing.
void AutoTransport::SessionClose(uint64_t id) {
    if (const boost::shared_ptr<Transporter> t = SessionFind(id)) t->SessionClose(id);
}

// Registers the listener with both transports under one id, so that a single RemoveListener takes
// it out of both. The id is the caller's when given, else a fresh one; it comes back as the result
// and is not written to *id. The first call gets a copy of listener because the second still needs
// it.
Guid AutoTransport::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    Guid listenerId = id ? *id : Guid::CreateUnique();
    if (const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr()) sock->AddListener(event, listener, &listenerId);
    if (const boost::shared_ptr<ComTransport> com = GetComTransportPtr()) com->AddListener(event, listener, &listenerId);
    return listenerId;
}

void AutoTransport::RemoveListener(const Guid& id) {
    if (const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr()) sock->RemoveListener(id);
    if (const boost::shared_ptr<ComTransport> com = GetComTransportPtr()) com->RemoveListener(id);
}

void AutoTransport::SetLogger(Logger newLogger, ZelLogger zelLogger) {
    // Null is replaced for this object's own field only; the sub-transporters are handed the
    // argument as it came.
    logger.store(newLogger ? newLogger : &GenericTransporter::nullLogger, std::memory_order_release);
    if (const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr()) sock->SetLogger(newLogger, zelLogger);
    if (const boost::shared_ptr<ComTransport> com = GetComTransportPtr()) com->SetLogger(newLogger, zelLogger);
}

uint64_t AutoTransport::GetServerCount() {
    std::lock_guard<std::mutex> lock(serverTableLock);
    return servers.size();
}

// The two counts are read one after the other, so the sum is no snapshot while sessions open or
// close. An id that is open in both transports counts twice.
uint64_t AutoTransport::GetSessionCount() {
    uint64_t count = 0;
    if (const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr()) count += sock->GetSessionCount();
    if (const boost::shared_ptr<ComTransport> com = GetComTransportPtr()) count += com->GetSessionCount();
    return count;
}

// Asking the socket side is enough, since AutoInit gave both transports the same executor. Null
// after Close.
boost::shared_ptr<orucore::threads::AsyncExecutor> AutoTransport::GetCallbackExecutor() {
    const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr();
    return sock ? sock->GetCallbackExecutor() : boost::shared_ptr<orucore::threads::AsyncExecutor>();
}

// Client starts.

boost::shared_ptr<Session> AutoTransport::ClientStart(std::string host, uint16_t port) {
    const boost::shared_ptr<SocketTransport> sock = GetSocketTransportPtr();
    return sock ? sock->ClientStart(std::move(host), port) : boost::shared_ptr<Session>();
}

boost::shared_ptr<Session> AutoTransport::ClientStart(const Guid& service) {
    const boost::shared_ptr<ComTransport> com = GetComTransportPtr();
    return com ? com->ClientStart(service) : boost::shared_ptr<Session>();
}

// COM is tried only for a local host with a real service, and the socket only if COM gave no
// session and the port is usable. For "localhost", port 8080 and ServiceInvalid, COM is skipped
// and 8080 is used. With port 70000, CheckPort gives -1 and a COM start that fails leaves the
// result null. The test relies on PortInvalid being the -1 that CheckPort returns.
boost::shared_ptr<Session> AutoTransport::ClientStart(std::string host, int32_t port, const Guid& service) {
    boost::shared_ptr<Session> session;
    if (IsHostLocal(host) && service != ServiceInvalid) session = ClientStart(service);
    // A value outside 0..65535 is no port, as -1 is.
    const int32_t tcpPort = portspec::CheckPort(port);
    if (!session && tcpPort != PortInvalid) session = ClientStart(std::move(host), static_cast<uint16_t>(tcpPort));
    return session;
}

// A spec gives one of the two ways, so there is no fallback between them: "8080" carries no
// service and goes to the socket, while a service text carries port -1 and works for a local host
// alone. A spec that is neither yields null.
boost::shared_ptr<Session> AutoTransport::ClientStart(std::string host, std::string spec) {
    const portspec::Address address = portspec::Read(spec);
    return ClientStart(std::move(host), address.port, address.service);
}

// Port-spec readers.

bool AutoTransport::IsHostLocal(std::string host) { return portspec::IsHostLocal(host); }

Guid AutoTransport::ParseService(std::string spec) { return portspec::ParseService(spec); }

int32_t AutoTransport::ParsePort(std::string spec) { return portspec::ParsePort(spec); }

bool AutoTransport::IsInternalTransportAvailable() { return true; }

// The default instance.

boost::shared_ptr<AutoTransport> AutoTransport::GetDefault(
    const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor, int comThreads) {
    // Held across Create, so that two first callers at once get the same instance. A failed Create
    // leaves the field null and the next call tries again; after a success the arguments of later
    // calls have no effect.
    std::lock_guard<std::mutex> lock(s_singletonLock);
    if (!s_singleton) s_singleton = Create(executor, comThreads);
    return s_singleton;
}

// Shares the instance with the overload above, so the thread counts matter only if neither has
// made one yet. This one builds the executor itself, and a failure to do so ends as a null result
// instead of an exception.
boost::shared_ptr<AutoTransport> AutoTransport::GetDefault(int threads, int comThreads) {
    std::lock_guard<std::mutex> lock(s_singletonLock);
    if (!s_singleton) {
        try {
            s_singleton = Create(threads, comThreads);
        } catch (const std::exception&) {
            // No executor with these arguments (threads <= 0, no thread to start): no instance yet.
        }
    }
    return s_singleton;
}

}  // namespace orutransport
