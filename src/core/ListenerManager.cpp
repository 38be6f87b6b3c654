#include <orutransport/ListenerManager.hpp>

#include <orutransport/GenericTransporter.hpp>
#include <orutransport/SessionFacade.hpp>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <cstdint>
#include <utility>

namespace orutransport {

ListenerManager::~ListenerManager() = default;

Guid ListenerManager::AddListener(int event, const boost::any& listener, const Guid* id) {
    ListenerMap& map = listeners_[event];
    const Guid key = id ? *id : Guid::CreateUnique();
    map.insert(std::make_pair(key, listener));  // an existing entry is kept unchanged
    return key;
}

void ListenerManager::RemoveListener(const Guid& id) {
    for (auto& event : listeners_) event.second.erase(id);
}

const ListenerMap* ListenerManager::GetListeners(int event) const {
    const auto it = listeners_.find(event);
    return it == listeners_.end() ? nullptr : &it->second;
}

namespace {

// Runs every listener of the copy in ascending id order and answers the first non-zero result:
// the listener's own, TransportError_ListenerException for a throw, a wrong type or an empty
// function, TransportError_SessionClosed for a 0 from a listener that closed its handle (with
// readClosedFlag). One failure never stops the others.
template <typename ListenerT, typename Call, typename OnThrow>
int RunListeners(const ListenerMap& copy, SessionFacade* handle, bool readClosedFlag, Call call, OnThrow onThrow) {
    int err = 0;
    for (const auto& entry : copy) {
        try {
            const ListenerT* stored = boost::any_cast<ListenerT>(&entry.second);
            if (!stored) throw boost::bad_any_cast();
            ListenerT listener = *stored;
            const int r = call(listener);  // an empty function throws bad_function_call
            if (r != 0) {
                if (err == 0) err = r;
            } else if (readClosedFlag && handle && handle->IsLocallyClosed() && err == 0) {
                err = TransportError_SessionClosed;
            }
        } catch (...) {
            onThrow();
            if (err == 0) err = TransportError_ListenerException;
        }
    }
    return err;
}

unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

const ListenerMap kNoListeners;

int Count(const boost::shared_ptr<const ListenerMap>& copy) { return copy ? (int)copy->size() : 0; }

}  // namespace

TransportListenerManager::TransportListenerManager(Logger logger, TransportListenerManager* parent)
    : logger_(logger ? logger : &GenericTransporter::nullLogger), parent_(parent) {}

TransportListenerManager::~TransportListenerManager() = default;

Guid TransportListenerManager::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    std::map<int, ListenerSnapshot> stale;
    boost::lock_guard<boost::mutex> lock(mutex_);
    stale.swap(snapshots_);
    return ListenerManager::AddListener(event, listener, id);
}

void TransportListenerManager::RemoveListener(const Guid& id) {
    // Declared first, destroyed last: a listener released with a copy runs its destructor with
    // no lock held.
    std::map<int, ListenerSnapshot> stale;
    boost::lock_guard<boost::mutex> lock(mutex_);
    stale.swap(snapshots_);
    ListenerManager::RemoveListener(id);
}

void TransportListenerManager::SetLogger(Logger logger) {
    logger_.store(logger ? logger : &GenericTransporter::nullLogger, std::memory_order_release);
}

TransportListenerManager::ListenerSnapshot TransportListenerManager::CopyListeners(TransportEvent event) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto it = snapshots_.find(event);
    if (it != snapshots_.end()) return it->second;
    // Taken once per change, then shared: a copy that no registration has touched since is
    // exactly the copy this dispatch would take. Each call still runs a copy of its listener,
    // so a listener that keeps state in itself sees what it saw before.
    const ListenerMap* map = GetListeners(event);
    if (!map || map->empty()) return ListenerSnapshot();
    ListenerSnapshot copy = boost::make_shared<const ListenerMap>(*map);
    snapshots_[event] = copy;
    return copy;
}

namespace {

// What the dispatch of each event needs to know: its listener type, whether listener results
// (and a failed copy) count, and its log texts, each kept as it was when every event had its
// own dispatcher.
struct OpenEvent {
    typedef SessionListener Listener;
    static const TransportEvent kEvent = TransportEvent_SessionOpen;
    static constexpr bool kCountsResults = true;
    static constexpr char kStart[] = "TransportListenerManager::Process_SessionOpen: %x: processing session %lld";
    static constexpr char kThrow[] = "TransportListenerManager::Process_SessionOpen: %x: bad exception for handler";
    static constexpr char kRunning[] =
        "TransportListenerManager::Process_SessionOpen: %x: processing %d listeners for session %lld";
    static constexpr char kDone[] =
        "TransportListenerManager::Process_SessionOpen: %x: processed %d listeners for session %lld, err=%d";
};

// Close dispatch runs inside destructors: nothing a listener does may escape it, and no result
// is answered.
struct CloseEvent {
    typedef SessionListener Listener;
    static const TransportEvent kEvent = TransportEvent_SessionClose;
    static constexpr bool kCountsResults = false;
    static constexpr char kStart[] = "TransportListenerManager::Process_SessionClose: %x: processing session %lld";
    static constexpr char kThrow[] = "TransportListenerManager::Process_SessionClose: %x: bad exception for handler";
    static constexpr char kRunning[] =
        "TransportListenerManager::Process_SessionClose: %x: processing %d listeners for session %lld";
    static constexpr char kDone[] =
        "TransportListenerManager::Process_SessionClose: %x: processed %d listeners for session %lld";
};

struct MessageEvent {
    typedef MessageListener Listener;
    static const TransportEvent kEvent = TransportEvent_SessionRecvMessage;
    static constexpr bool kCountsResults = true;
    static constexpr char kStart[] = "TransportListenerManager::Process_SessionRecvMessage: %x: processing session %lld";
    static constexpr char kThrow[] =
        "TransportListenerManager::Process_SessionRecvMessage: %x: bad exception for handler";
    static constexpr char kRunning[] =
        "TransportListenerManager::Process_SessionRecvMessage: %x: processing %d listeners for session %lld";
    static constexpr char kDone[] =
        "TransportListenerManager::Process_SessionRecvMessage: %x: processed %d listeners for session %lld, err=%d";
};

}  // namespace

template <class Event, class Call>
int TransportListenerManager::Dispatch(const boost::shared_ptr<SessionFacade>& handle, Call call) {
    const Logger log = GetLogger();
    const long long id = handle ? (long long)handle->GetID() : 0;
    log(Event::kStart, Address(this), id);
    ListenerSnapshot copy;
    int err = 0;
    // A listener whose copy throws counts as a throwing listener.
    try {
        copy = CopyListeners(Event::kEvent);
    } catch (...) {
        copy.reset();
        log(Event::kThrow, Address(this));
        err = TransportError_ListenerException;
    }
    log(Event::kRunning, Address(this), Count(copy), id);
    const int r = RunListeners<typename Event::Listener>(copy ? *copy : kNoListeners, handle.get(),
                                                         Event::kCountsResults, call,
                                                         [&] { log(Event::kThrow, Address(this)); });
    if (err == 0) err = r;
    if constexpr (Event::kCountsResults) {
        log(Event::kDone, Address(this), Count(copy), id, err);
        return err;
    } else {
        log(Event::kDone, Address(this), Count(copy), id);
        return 0;
    }
}

TransportError TransportListenerManager::Process_SessionOpen(boost::shared_ptr<SessionFacade> handle) {
    const int err = Dispatch<OpenEvent>(
        handle, [&](const SessionListener& listener) { return listener(boost::shared_ptr<Session>(handle)); });
    const int p = parent_ ? parent_->Process_SessionOpen(handle) : 0;
    return (TransportError)(err != 0 ? err : p);
}

void TransportListenerManager::Process_SessionClose(boost::shared_ptr<SessionFacade> handle) {
    Dispatch<CloseEvent>(handle,
                         [&](const SessionListener& listener) { return listener(boost::shared_ptr<Session>(handle)); });
    if (parent_) parent_->Process_SessionClose(handle);
}

TransportError TransportListenerManager::Process_SessionRecvMessage(boost::shared_ptr<SessionFacade> handle,
                                                                    MessageBuffer message) {
    const int err = Dispatch<MessageEvent>(handle, [&](const MessageListener& listener) {
        return listener(boost::shared_ptr<Session>(handle), message);
    });
    const int p = parent_ ? parent_->Process_SessionRecvMessage(handle, message) : 0;
    return (TransportError)(err != 0 ? err : p);
}

}  // namespace orutransport
