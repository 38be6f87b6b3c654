#include <orutransport/connection/ZelConnectionEnv.hpp>

#include <orutransport/connection/ZelConnectionLog.hpp>

#include "ZelConnectionLinger.hpp"

#include <orutransport/DeferredRelease.hpp>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

struct ZelConnectionEnv::Core {
    boost::asio::io_context ioService;
    std::atomic<bool> running{false};
    // Set by StopExecute, cleared by Start: the network thread leaves only after the stop
    // jobs have run, also when Stop came before the thread first entered the loop.
    std::atomic<bool> stopped{true};
    // Set by the network thread while it runs; compared by IsNetworkThread.
    std::atomic<std::thread::id> threadId{std::thread::id()};
};

ZelConnectionEnv::ZelConnectionEnv()
    : connIdCounter(0), core(boost::make_shared<Core>()), lingerPeriod(kDefaultLingerPeriod) {}

ZelConnectionEnv::~ZelConnectionEnv() {
    Stop();
    if (netThread.joinable()) {
        if (IsNetworkThread()) {
            // Joining here would wait for ourselves. The thread holds its own reference to the
            // core and frees the loop when it has left it; the release thread joins it then.
            boost::shared_ptr<std::thread> thread = boost::make_shared<std::thread>(std::move(netThread));
            // At exit the job may run right here, on this very thread: it lets go of it then.
            orutransport::DeferredRelease::Post([thread] {
                if (thread->get_id() == std::this_thread::get_id())
                    thread->detach();
                else
                    thread->join();
            });
        } else {
            netThread.join();
        }
    }
    // Empty after the stop; nothing that lingers may outlive the loop it belongs to.
    LingerCloseAll();
    std::map<uint64_t, boost::shared_ptr<ZelTimer>> t;
    std::map<uint64_t, boost::shared_ptr<ZelConnectionConnector>> c;
    std::map<uint64_t, boost::shared_ptr<ZelConnectionListener>> l;
    {
        std::lock_guard<std::mutex> lock(mapMutex);
        t.swap(timers);
        c.swap(connectors);
        l.swap(listeners);
    }
    t.clear();
    c.clear();
    l.clear();
    work.reset();
    core.reset();
}

void ZelConnectionEnv::SetLogger(orutransport::ZelLogger logger) {
    ZelConnectionLogSetLogger(logger);
}

boost::asio::io_context& ZelConnectionEnv::GetIoService() {
    return core->ioService;
}

bool ZelConnectionEnv::IsNetworkThread() const {
    return core->threadId.load() == std::this_thread::get_id();
}

void ZelConnectionEnv::SetLingerPeriod(int32_t milliseconds) {
    lingerPeriod.store(milliseconds > 0 ? milliseconds : 0);
}

int32_t ZelConnectionEnv::GetLingerPeriod() const {
    return lingerPeriod.load();
}

bool ZelConnectionEnv::CanLinger() const {
    // Stop clears running before it queues the close-all, so a socket entered here while
    // running is still set is closed by that close-all.
    return IsNetworkThread() && core->running.load();
}

void ZelConnectionEnv::LingerAdd(const boost::shared_ptr<ZelConnectionLinger>& linger) {
    lingering.insert(linger);
}

void ZelConnectionEnv::LingerRemove(const boost::shared_ptr<ZelConnectionLinger>& linger) {
    lingering.erase(linger);
}

void ZelConnectionEnv::LingerCloseAll() {
    std::set<boost::shared_ptr<ZelConnectionLinger>> all;
    all.swap(lingering);
    if (all.empty()) return;
    ZelConnectionLog("ZelConnectionEnv:CloseAllExecute: closing %d lingering sockets", (int)all.size());
    for (const auto& linger : all) linger->Close();
}

uint32_t ZelConnectionEnv::GetNextConnID() {
    // 0 stands for failure, so a wrapped counter skips it.
    uint32_t next = ++connIdCounter;
    while (next == 0) next = ++connIdCounter;
    return next;
}

void ZelConnectionEnv::StaticGetName(const boost::asio::ip::address& address, uint16_t port, std::string& out) {
    try {
        out = address.to_string();
    } catch (const std::exception&) {
        out = "unknown";
    }
    char text[16];
    std::snprintf(text, sizeof(text), ":%d", (int)port);
    out += text;
}

bool ZelConnectionEnv::Start() {
    if (core->running.load()) return true;
    if (IsNetworkThread()) {
        // This thread is still inside the loop it stopped; a new thread would share that loop.
        ZelConnectionLog("ZelConnectionEnv:Start: refused on the network thread of the previous run");
        return false;
    }
    if (netThread.joinable()) netThread.join();  // a run that stopped itself on its own thread

    bool success = true;
    core->running.store(true);
    core->stopped.store(false);
    core->ioService.restart();
    work.reset(new Work(boost::asio::prefer(core->ioService.get_executor(),
                                            boost::asio::execution::outstanding_work.tracked)));
    try {
        netThread = std::thread(&ZelConnectionEnv::StaticThreadFunc, core);
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionEnv:Start: could not spin new thread");
        core->running.store(false);
        core->stopped.store(true);
        work.reset();
        success = false;
    }
    ZelConnectionLog("ZelConnectionEnv: Start: success=%d", success ? 1 : 0);
    return success;
}

void ZelConnectionEnv::StaticThreadFunc(boost::shared_ptr<Core> c) {
    c->threadId.store(std::this_thread::get_id());
    MainLoop(*c);
    c->threadId.store(std::thread::id());
    // c may be the last reference (the environment was destroyed on this thread): the loop
    // and every handler still queued in it are destroyed here.
}

// Runs the loop until it stops. For a short while after handlers ran, ready work is polled
// for instead of slept for: the job or the bytes that follow a handler tend to come within
// microseconds, and each wake-up of a sleeping thread costs more than that. An idle loop sleeps.
void ZelConnectionEnv::RunLoop(Core& c) {
    const std::chrono::microseconds kSpin(50);
    std::chrono::steady_clock::time_point lastWork = std::chrono::steady_clock::now();
    while (!c.ioService.stopped()) {
        if (c.ioService.poll() > 0) {
            lastWork = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastWork < kSpin) {
            std::this_thread::yield();
        } else if (c.ioService.run_one() > 0) {
            lastWork = std::chrono::steady_clock::now();
        }
    }
}

int ZelConnectionEnv::MainLoop(Core& c) {
    ZelConnectionLog("ZelConnectionEnv: entering main loop, running=%d", c.running.load() ? 1 : 0);
    while (!c.stopped.load()) {
        // run reports failures by throwing; a pass that returns normally has result 0.
        int result = 0;
        try {
            RunLoop(c);
        } catch (...) {
            ZelConnectionLog("ZelConnectionEnv: left asio loop with exception");
        }
        ZelConnectionLog("ZelConnectionEnv: left asio loop with result=%d", result);
    }
    ZelConnectionLog("ZelConnectionEnv: exiting main loop");
    return 0;
}

void ZelConnectionEnv::Stop() {
    ZelConnectionLog("ZelConnectionEnv:Stop: running=%d", core->running.load() ? 1 : 0);
    const bool onNetThread = IsNetworkThread();
    if (!core->running.exchange(false)) {
        if (!onNetThread && netThread.joinable()) netThread.join();
        return;
    }
    if (onNetThread) {
        // Nothing may wait for this thread from itself: close and stop now. The thread
        // leaves the loop when the current handler returns.
        ZelConnectionLog("ZelConnectionEnv:Stop: on the network thread, stopping without join");
        CloseAllExecute();
        StopExecute();
        return;
    }
    boost::asio::post(core->ioService, [this] { CloseAllExecute(); });
    boost::asio::post(core->ioService, [this] { StopExecute(); });
    ZelConnectionLog("ZelConnectionEnv: joining net thread...");
    try {
        netThread.join();
    } catch (const std::system_error&) {
    }
    ZelConnectionLog("ZelConnectionEnv: joined and stopped");
}

bool ZelConnectionEnv::Dispatch(const ZelJob& job) {
    if (!core->running.load() || job.empty()) return false;
    boost::asio::post(core->ioService, job);
    return true;
}

void ZelConnectionEnv::StopExecute() {
    ZelConnectionLog("ZelConnectionEnv:StopExecute: stopping...");
    core->stopped.store(true);
    try {
        work.reset();
        core->ioService.stop();
    } catch (...) {
        ZelConnectionLog("ZelConnectionEnv:StopExecute: exception while trying to stop");
    }
}

void ZelConnectionEnv::CloseAllExecute() {
    // The tables are moved out under the mutex and their members closed outside it, so close
    // handlers run with no lock of the environment held.
    std::map<uint64_t, boost::shared_ptr<ZelConnectionListener>> l;
    std::map<uint64_t, boost::shared_ptr<ZelConnectionConnector>> c;
    std::map<uint64_t, boost::shared_ptr<ZelTimer>> t;
    {
        std::lock_guard<std::mutex> lock(mapMutex);
        l.swap(listeners);
        c.swap(connectors);
        t.swap(timers);
    }
    ZelConnectionLog("ZelConnectionEnv:CloseAllExecute: closing out %d listeners, %d connectors, %d timers",
                     (int)l.size(), (int)c.size(), (int)t.size());
    for (auto& entry : l) entry.second->Close();
    for (auto& entry : c) entry.second->Close();
    for (auto& entry : t) entry.second->Close();
    ZelConnectionLog("ZelConnectionEnv:CloseAllExecute: clearing out %d listeners, %d connectors, %d timers",
                     (int)l.size(), (int)c.size(), (int)t.size());
    l.clear();
    c.clear();
    t.clear();
    // After the others: closing a connection while running is clear never lingers.
    LingerCloseAll();
}

struct ZelConnectionEnv::ListenerKind {
    typedef ZelConnectionListener Object;
    static std::map<uint64_t, boost::shared_ptr<Object>>& Table(ZelConnectionEnv& env) { return env.listeners; }
    static constexpr char kCreateStopping[] = "ZelConnectionEnv::CreateListener: could not create: env stopping";
    static constexpr char kCreateNoMemory[] = "ZelConnectionEnv::CreateListener: could not alloc";
    // Binding happens in the constructor; any failure of it refuses the create.
    static constexpr bool kRefuseOnAnyException = true;
    static constexpr char kCreateFailed[] = "ZelConnectionEnv::CreateListener: exception creating listener (could not bind?)";
    static constexpr char kCreateIdInUse[] = "ZelConnectionEnv::CreateListener: could not create: id=%lld still in use";
    static constexpr char kInitStart[] = "ZelConnectionEnv::InitListenerExecute: start id=%lld";
    static constexpr char kInitNotFound[] = "ZelConnectionEnv::InitListenerExecute: FAILED, could not find listener id=%lld";
    static constexpr char kInitException[] = "ZelConnectionEnv::InitListenerExecute: exception in init id=%lld";
    static constexpr char kInitEnd[] = "ZelConnectionEnv::InitListenerExecute: end id=%lld";
    static constexpr char kRemove[] = "ZelConnectionEnv::RemoveListener: id=%lld";
    static constexpr char kRemoveStart[] = "ZelConnectionEnv::RemoveListenerExecute: start id=%lld";
    static constexpr char kRemoveEnd[] = "ZelConnectionEnv::RemoveListenerExecute: end id=%lld, closed=%d, removed=%d";
};

struct ZelConnectionEnv::ConnectorKind {
    typedef ZelConnectionConnector Object;
    static std::map<uint64_t, boost::shared_ptr<Object>>& Table(ZelConnectionEnv& env) { return env.connectors; }
    static constexpr char kCreateStopping[] = "ZelConnectionEnv::CreateConnector: could not create: env stopping";
    static constexpr char kCreateNoMemory[] = "ZelConnectionEnv::CreateConnector: could not alloc";
    static constexpr bool kRefuseOnAnyException = false;  // other exceptions reach the caller
    static constexpr char kCreateIdInUse[] = "ZelConnectionEnv::CreateConnector: could not create: id=%lld still in use";
    static constexpr char kInitStart[] = "ZelConnectionEnv::InitConnectorExecute: start id=%lld";
    static constexpr char kInitNotFound[] = "ZelConnectionEnv::InitConnectorExecute: FAILED, could not find connector id=%lld";
    static constexpr char kInitException[] = "ZelConnectionEnv::InitConnectorExecute: exception in init id=%lld";
    static constexpr char kInitEnd[] = "ZelConnectionEnv::InitConnectorExecute: end id=%lld";
    static constexpr char kRemove[] = "ZelConnectionEnv::RemoveConnector: id=%lld";
    static constexpr char kRemoveStart[] = "ZelConnectionEnv::RemoveConnectorExecute: start id=%lld";
    static constexpr char kRemoveEnd[] = "ZelConnectionEnv::RemoveConnectorExecute: end id=%lld, closed=%d, removed=%d";
};

struct ZelConnectionEnv::TimerKind {
    typedef ZelTimer Object;
    static std::map<uint64_t, boost::shared_ptr<Object>>& Table(ZelConnectionEnv& env) { return env.timers; }
    static constexpr char kCreateStopping[] = "ZelConnectionEnv::CreateTimer: could not create: env stopping";
    static constexpr char kCreateNoMemory[] = "ZelConnectionEnv::CreateTimer: could not alloc";
    static constexpr bool kRefuseOnAnyException = false;  // other exceptions reach the caller
    static constexpr char kCreateIdInUse[] = "ZelConnectionEnv::CreateTimer: could not create: id=%lld still in use";
    static constexpr char kInitStart[] = "ZelConnectionEnv::InitTimerExecute: start id=%lld";
    static constexpr char kInitNotFound[] = "ZelConnectionEnv::InitTimerExecute: FAILED, could not find timer id=%lld";
    static constexpr char kInitException[] = "ZelConnectionEnv::InitTimerExecute: exception in init id=%lld";
    static constexpr char kInitEnd[] = "ZelConnectionEnv::InitTimerExecute: end id=%lld";
    static constexpr char kRemove[] = "ZelConnectionEnv::RemoveTimer: id=%lld";
    static constexpr char kRemoveStart[] = "ZelConnectionEnv::RemoveTimerExecute: start id=%lld";
    static constexpr char kRemoveEnd[] = "ZelConnectionEnv::RemoveTimerExecute: end id=%lld, closed=%d, removed=%d";
};

template <class Kind>
ZelConnectionEnv::InsertResult ZelConnectionEnv::Table_Insert(const boost::shared_ptr<typename Kind::Object>& object) {
    const uint64_t objectId = object->GetID();
    std::map<uint64_t, boost::shared_ptr<typename Kind::Object>>& table = Kind::Table(*this);
    std::lock_guard<std::mutex> lock(mapMutex);
    // Tested together with the insert: once Stop has cleared running, CloseAllExecute may
    // already have emptied the tables, and nothing would ever close this object.
    if (!core->running.load()) return Insert_Stopping;
    if (table.count(objectId) != 0) return Insert_IdInUse;  // only after the counter wrapped
    table[objectId] = object;
    boost::asio::post(core->ioService, [this, objectId] { InitExecute<Kind>(objectId); });
    return Insert_Done;
}

template <class T>
boost::shared_ptr<T> ZelConnectionEnv::Table_Find(std::map<uint64_t, boost::shared_ptr<T>>& table, uint64_t objectId) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = table.find(objectId);
    return it == table.end() ? boost::shared_ptr<T>() : it->second;
}

template <class T>
boost::shared_ptr<T> ZelConnectionEnv::Table_Take(std::map<uint64_t, boost::shared_ptr<T>>& table, uint64_t objectId) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = table.find(objectId);
    if (it == table.end()) return boost::shared_ptr<T>();
    boost::shared_ptr<T> object = std::move(it->second);
    table.erase(it);
    return object;
}

template <class Kind, class Make, class LogCreated>
boost::shared_ptr<typename Kind::Object> ZelConnectionEnv::Create(Make make, LogCreated logCreated) {
    typedef boost::shared_ptr<typename Kind::Object> Pointer;
    if (!core->running.load()) {
        ZelConnectionLog(Kind::kCreateStopping);
        return Pointer();
    }
    Pointer object;
    try {
        object = make();
    } catch (const std::bad_alloc&) {
        ZelConnectionLog(Kind::kCreateNoMemory);
        return Pointer();
    } catch (...) {
        if constexpr (Kind::kRefuseOnAnyException) {
            ZelConnectionLog(Kind::kCreateFailed);
            return Pointer();
        } else {
            throw;
        }
    }
    const uint64_t objectId = object->GetID();
    logCreated(*object, objectId);
    switch (Table_Insert<Kind>(object)) {
    case Insert_Done:
        return object;
    case Insert_Stopping:
        ZelConnectionLog(Kind::kCreateStopping);
        return Pointer();
    case Insert_IdInUse:
        break;
    }
    ZelConnectionLog(Kind::kCreateIdInUse, (long long)objectId);
    return Pointer();
}

uint64_t ZelConnectionEnv::CreateListener(bool localOnly, uint16_t& port, ZelConnectionFactory* factory,
                                          const ZelAcceptHandler& handler) {
    boost::shared_ptr<ZelConnectionListener> listener = Create<ListenerKind>(
        [&] {
            return boost::shared_ptr<ZelConnectionListener>(
                new ZelConnectionListener(this, localOnly, port, factory, handler));
        },
        [](ZelConnectionListener& l, uint64_t objectId) {
            ZelConnectionLog("ZelConnectionEnv::CreateListener: created listener=%x, id=%lld", (unsigned)(uintptr_t)&l,
                             (long long)objectId);
        });
    if (!listener) return 0;
    port = listener->GetPort();
    return listener->GetID();
}

uint64_t ZelConnectionEnv::CreateConnector(std::string host, uint16_t port, ZelConnectionFactory* factory,
                                           const ZelConnectHandler& handler, int32_t delayInitial,
                                           int32_t delayRetryMin, int32_t delayRetryMax, int32_t timeoutInitial,
                                           int32_t timeoutReconnect) {
    boost::shared_ptr<ZelConnectionConnector> connector = Create<ConnectorKind>(
        [&] {
            return boost::shared_ptr<ZelConnectionConnector>(new ZelConnectionConnector(
                this, std::move(host), port, factory, handler, delayInitial, delayRetryMin, delayRetryMax,
                timeoutInitial, timeoutReconnect));
        },
        [](ZelConnectionConnector& c, uint64_t objectId) {
            ZelConnectionLog("ZelConnectionEnv::CreateConnector: created connector=%x, id=%lld",
                             (unsigned)(uintptr_t)&c, (long long)objectId);
        });
    return connector ? connector->GetID() : 0;
}

uint64_t ZelConnectionEnv::CreateTimer(int32_t initial, int32_t interval, const ZelTimerHandler& handler) {
    boost::shared_ptr<ZelTimer> timer = Create<TimerKind>(
        [&] { return boost::shared_ptr<ZelTimer>(new ZelTimer(this, initial, interval, handler)); },
        [initial, interval](ZelTimer& t, uint64_t objectId) {
            ZelConnectionLog("ZelConnectionEnv::CreateTimer: created timer=%x, id=%lld, initial=%lu, interval=%lu",
                             (unsigned)(uintptr_t)&t, (long long)objectId, (unsigned long)initial,
                             (unsigned long)interval);
        });
    return timer ? timer->GetID() : 0;
}

template <class Kind>
void ZelConnectionEnv::InitExecute(uint64_t objectId) {
    ZelConnectionLog(Kind::kInitStart, (long long)objectId);
    boost::shared_ptr<typename Kind::Object> object = Table_Find(Kind::Table(*this), objectId);
    if (!object) {
        ZelConnectionLog(Kind::kInitNotFound, (long long)objectId);
        return;
    }
    bool started = false;
    try {
        started = object->Init(object);
    } catch (...) {
        ZelConnectionLog(Kind::kInitException, (long long)objectId);
    }
    if (started) {
        ZelConnectionLog(Kind::kInitEnd, (long long)objectId);
    } else {
        RemoveExecute<Kind>(objectId);
    }
}

template <class Kind>
void ZelConnectionEnv::Remove(uint64_t objectId) {
    ZelConnectionLog(Kind::kRemove, (long long)objectId);
    if (core->running.load())
        boost::asio::post(core->ioService, [this, objectId] { RemoveExecute<Kind>(objectId); });
}

void ZelConnectionEnv::RemoveListener(uint64_t objectId) { Remove<ListenerKind>(objectId); }

void ZelConnectionEnv::RemoveConnector(uint64_t objectId) { Remove<ConnectorKind>(objectId); }

void ZelConnectionEnv::RemoveTimer(uint64_t objectId) { Remove<TimerKind>(objectId); }

void ZelConnectionEnv::RetireListener(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RetireListener: id=%lld", (long long)objectId);
    if (core->running.load())
        boost::asio::post(core->ioService, [this, objectId] { RetireListenerExecute(objectId); });
}

void ZelConnectionEnv::RetireListenerExecute(uint64_t objectId) {
    boost::shared_ptr<ZelConnectionListener> listener = Table_Find(listeners, objectId);
    ZelConnectionLog("ZelConnectionEnv::RetireListenerExecute: id=%lld, found=%d", (long long)objectId,
                     listener ? 1 : 0);
    if (listener) listener->Retire();
}

// The remove job takes the object out of its table before closing it, so that nothing its
// close sets off can find it there; it is destroyed outside the mutex.
template <class Kind>
void ZelConnectionEnv::RemoveExecute(uint64_t objectId) {
    ZelConnectionLog(Kind::kRemoveStart, (long long)objectId);
    boost::shared_ptr<typename Kind::Object> object = Table_Take(Kind::Table(*this), objectId);
    const int found = object ? 1 : 0;
    if (object) object->Close();
    ZelConnectionLog(Kind::kRemoveEnd, (long long)objectId, found, found);
}
