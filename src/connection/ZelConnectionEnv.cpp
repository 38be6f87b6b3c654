#include "ZelConnectionEnv.hpp"

#include "ZelConnectionLog.hpp"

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

ZelConnectionEnv::ZelConnectionEnv() : connIdCounter(0), core(boost::make_shared<Core>()) {}

ZelConnectionEnv::~ZelConnectionEnv() {
    Stop();
    if (netThread.joinable()) {
        if (IsNetworkThread()) {
            // The thread holds its own reference to the core and frees the loop when it has
            // left it; joining here would wait for ourselves.
            netThread.detach();
        } else {
            netThread.join();
        }
    }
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
}

template <class T>
ZelConnectionEnv::InsertResult ZelConnectionEnv::Table_Insert(std::map<uint64_t, boost::shared_ptr<T>>& table,
                                                              const boost::shared_ptr<T>& object,
                                                              void (ZelConnectionEnv::*initJob)(uint64_t)) {
    const uint64_t objectId = object->GetID();
    std::lock_guard<std::mutex> lock(mapMutex);
    // Tested together with the insert: once Stop has cleared running, CloseAllExecute may
    // already have emptied the tables, and nothing would ever close this object.
    if (!core->running.load()) return Insert_Stopping;
    if (table.count(objectId) != 0) return Insert_IdInUse;  // only after the counter wrapped
    table[objectId] = object;
    boost::asio::post(core->ioService, [this, initJob, objectId] { (this->*initJob)(objectId); });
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

uint64_t ZelConnectionEnv::CreateListener(bool localOnly, uint16_t& port, ZelConnectionFactory* factory,
                                          const ZelAcceptHandler& handler) {
    if (!core->running.load()) {
        ZelConnectionLog("ZelConnectionEnv::CreateListener: could not create: env stopping");
        return 0;
    }
    boost::shared_ptr<ZelConnectionListener> listener;
    try {
        listener.reset(new ZelConnectionListener(this, localOnly, port, factory, handler));
    } catch (const std::bad_alloc&) {
        ZelConnectionLog("ZelConnectionEnv::CreateListener: could not alloc");
        return 0;
    } catch (...) {
        ZelConnectionLog("ZelConnectionEnv::CreateListener: exception creating listener (could not bind?)");
        return 0;
    }
    const uint64_t objectId = listener->GetID();
    ZelConnectionLog("ZelConnectionEnv::CreateListener: created listener=%x, id=%lld",
                     (unsigned)(uintptr_t)listener.get(), (long long)objectId);
    switch (Table_Insert(listeners, listener, &ZelConnectionEnv::InitListenerExecute)) {
    case Insert_Done:
        port = listener->GetPort();
        return objectId;
    case Insert_Stopping:
        ZelConnectionLog("ZelConnectionEnv::CreateListener: could not create: env stopping");
        return 0;
    case Insert_IdInUse:
        break;
    }
    ZelConnectionLog("ZelConnectionEnv::CreateListener: could not create: id=%lld still in use", (long long)objectId);
    return 0;
}

uint64_t ZelConnectionEnv::CreateConnector(std::string host, uint16_t port, ZelConnectionFactory* factory,
                                           const ZelConnectHandler& handler, int32_t delayInitial,
                                           int32_t delayRetryMin, int32_t delayRetryMax, int32_t timeoutInitial,
                                           int32_t timeoutReconnect) {
    if (!core->running.load()) {
        ZelConnectionLog("ZelConnectionEnv::CreateConnector: could not create: env stopping");
        return 0;
    }
    boost::shared_ptr<ZelConnectionConnector> connector;
    try {
        connector.reset(new ZelConnectionConnector(this, std::move(host), port, factory, handler, delayInitial,
                                                   delayRetryMin, delayRetryMax, timeoutInitial, timeoutReconnect));
    } catch (const std::bad_alloc&) {
        ZelConnectionLog("ZelConnectionEnv::CreateConnector: could not alloc");
        return 0;
    }
    const uint64_t objectId = connector->GetID();
    ZelConnectionLog("ZelConnectionEnv::CreateConnector: created connector=%x, id=%lld",
                     (unsigned)(uintptr_t)connector.get(), (long long)objectId);
    switch (Table_Insert(connectors, connector, &ZelConnectionEnv::InitConnectorExecute)) {
    case Insert_Done:
        return objectId;
    case Insert_Stopping:
        ZelConnectionLog("ZelConnectionEnv::CreateConnector: could not create: env stopping");
        return 0;
    case Insert_IdInUse:
        break;
    }
    ZelConnectionLog("ZelConnectionEnv::CreateConnector: could not create: id=%lld still in use", (long long)objectId);
    return 0;
}

uint64_t ZelConnectionEnv::CreateTimer(int32_t initial, int32_t interval, const ZelTimerHandler& handler) {
    if (!core->running.load()) {
        ZelConnectionLog("ZelConnectionEnv::CreateTimer: could not create: env stopping");
        return 0;
    }
    boost::shared_ptr<ZelTimer> timer;
    try {
        timer.reset(new ZelTimer(this, initial, interval, handler));
    } catch (const std::bad_alloc&) {
        ZelConnectionLog("ZelConnectionEnv::CreateTimer: could not alloc");
        return 0;
    }
    const uint64_t objectId = timer->GetID();
    ZelConnectionLog("ZelConnectionEnv::CreateTimer: created timer=%x, id=%lld, initial=%lu, interval=%lu",
                     (unsigned)(uintptr_t)timer.get(), (long long)objectId, (unsigned long)initial,
                     (unsigned long)interval);
    switch (Table_Insert(timers, timer, &ZelConnectionEnv::InitTimerExecute)) {
    case Insert_Done:
        return objectId;
    case Insert_Stopping:
        ZelConnectionLog("ZelConnectionEnv::CreateTimer: could not create: env stopping");
        return 0;
    case Insert_IdInUse:
        break;
    }
    ZelConnectionLog("ZelConnectionEnv::CreateTimer: could not create: id=%lld still in use", (long long)objectId);
    return 0;
}

void ZelConnectionEnv::InitListenerExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::InitListenerExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelConnectionListener> listener = Table_Find(listeners, objectId);
    if (!listener) {
        ZelConnectionLog("ZelConnectionEnv::InitListenerExecute: FAILED, could not find listener id=%lld",
                         (long long)objectId);
        return;
    }
    bool started = false;
    try {
        started = listener->Init(listener);
    } catch (...) {
        ZelConnectionLog("ZelConnectionEnv::InitListenerExecute: exception in init id=%lld", (long long)objectId);
    }
    if (started) {
        ZelConnectionLog("ZelConnectionEnv::InitListenerExecute: end id=%lld", (long long)objectId);
    } else {
        RemoveListenerExecute(objectId);
    }
}

void ZelConnectionEnv::InitConnectorExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::InitConnectorExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelConnectionConnector> connector = Table_Find(connectors, objectId);
    if (!connector) {
        ZelConnectionLog("ZelConnectionEnv::InitConnectorExecute: FAILED, could not find connector id=%lld",
                         (long long)objectId);
        return;
    }
    bool started = false;
    try {
        started = connector->Init(connector);
    } catch (...) {
        ZelConnectionLog("ZelConnectionEnv::InitConnectorExecute: exception in init id=%lld", (long long)objectId);
    }
    if (started) {
        ZelConnectionLog("ZelConnectionEnv::InitConnectorExecute: end id=%lld", (long long)objectId);
    } else {
        RemoveConnectorExecute(objectId);
    }
}

void ZelConnectionEnv::InitTimerExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::InitTimerExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelTimer> timer = Table_Find(timers, objectId);
    if (!timer) {
        ZelConnectionLog("ZelConnectionEnv::InitTimerExecute: FAILED, could not find timer id=%lld",
                         (long long)objectId);
        return;
    }
    bool started = false;
    try {
        started = timer->Init(timer);
    } catch (...) {
        ZelConnectionLog("ZelConnectionEnv::InitTimerExecute: exception in init id=%lld", (long long)objectId);
    }
    if (started) {
        ZelConnectionLog("ZelConnectionEnv::InitTimerExecute: end id=%lld", (long long)objectId);
    } else {
        RemoveTimerExecute(objectId);
    }
}

void ZelConnectionEnv::RemoveListener(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveListener: id=%lld", (long long)objectId);
    if (core->running.load())
        boost::asio::post(core->ioService, [this, objectId] { RemoveListenerExecute(objectId); });
}

void ZelConnectionEnv::RemoveConnector(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveConnector: id=%lld", (long long)objectId);
    if (core->running.load())
        boost::asio::post(core->ioService, [this, objectId] { RemoveConnectorExecute(objectId); });
}

void ZelConnectionEnv::RemoveTimer(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveTimer: id=%lld", (long long)objectId);
    if (core->running.load())
        boost::asio::post(core->ioService, [this, objectId] { RemoveTimerExecute(objectId); });
}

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

// The remove jobs take the object out of its table before closing it, so that nothing its
// close sets off can find it there; it is destroyed outside the mutex.
void ZelConnectionEnv::RemoveListenerExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveListenerExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelConnectionListener> listener = Table_Take(listeners, objectId);
    const int found = listener ? 1 : 0;
    if (listener) listener->Close();
    ZelConnectionLog("ZelConnectionEnv::RemoveListenerExecute: end id=%lld, closed=%d, removed=%d",
                     (long long)objectId, found, found);
}

void ZelConnectionEnv::RemoveConnectorExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveConnectorExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelConnectionConnector> connector = Table_Take(connectors, objectId);
    const int found = connector ? 1 : 0;
    if (connector) connector->Close();
    ZelConnectionLog("ZelConnectionEnv::RemoveConnectorExecute: end id=%lld, closed=%d, removed=%d",
                     (long long)objectId, found, found);
}

void ZelConnectionEnv::RemoveTimerExecute(uint64_t objectId) {
    ZelConnectionLog("ZelConnectionEnv::RemoveTimerExecute: start id=%lld", (long long)objectId);
    boost::shared_ptr<ZelTimer> timer = Table_Take(timers, objectId);
    const int found = timer ? 1 : 0;
    if (timer) timer->Close();
    ZelConnectionLog("ZelConnectionEnv::RemoveTimerExecute: end id=%lld, closed=%d, removed=%d",
                     (long long)objectId, found, found);
}
