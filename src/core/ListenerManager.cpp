#include <orutransport/ListenerManager.hpp>

#include <orutransport/GenericTransporter.hpp>
#include <orutransport/SessionFacade.hpp>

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
// the listener's own, 3 for a throw, a wrong type or an empty function, 5 for a 0 from a
// listener that closed its handle (with readClosedFlag). One failure never stops the others.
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

}  // namespace

TransportListenerManager::TransportListenerManager(Logger logger, TransportListenerManager* parent)
    : logger_(logger ? logger : &GenericTransporter::nullLogger), parent_(parent) {}

TransportListenerManager::~TransportListenerManager() = default;

Guid TransportListenerManager::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ListenerManager::AddListener(event, listener, id);
}

void TransportListenerManager::RemoveListener(const Guid& id) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    ListenerManager::RemoveListener(id);
}

void TransportListenerManager::SetLogger(Logger logger) {
    logger_.store(logger ? logger : &GenericTransporter::nullLogger, std::memory_order_release);
}

void TransportListenerManager::CopyListeners(TransportEvent event, ListenerMap& out) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const ListenerMap* map = GetListeners(event);
    if (map) {
        out = *map;
    } else {
        out.clear();
    }
}

TransportError TransportListenerManager::Process_SessionOpen(boost::shared_ptr<SessionFacade> handle) {
    const Logger log = GetLogger();
    const long long id = handle ? (long long)handle->GetID() : 0;
    log("TransportListenerManager::Process_SessionOpen: %x: processing session %lld", Address(this), id);
    ListenerMap copy;
    int err = 0;
    // A listener whose copy throws counts as a throwing listener.
    try {
        CopyListeners(TransportEvent_SessionOpen, copy);
    } catch (...) {
        copy.clear();
        log("TransportListenerManager::Process_SessionOpen: %x: bad exception for handler", Address(this));
        err = TransportError_ListenerException;
    }
    log("TransportListenerManager::Process_SessionOpen: %x: processing %d listeners for session %lld", Address(this),
        (int)copy.size(), id);
    const int r = RunListeners<SessionListener>(
        copy, handle.get(), true,
        [&](const SessionListener& listener) { return listener(boost::shared_ptr<Session>(handle)); },
        [&] { log("TransportListenerManager::Process_SessionOpen: %x: bad exception for handler", Address(this)); });
    if (err == 0) err = r;
    log("TransportListenerManager::Process_SessionOpen: %x: processed %d listeners for session %lld, err=%d",
        Address(this), (int)copy.size(), id, err);
    copy.clear();
    const int p = parent_ ? parent_->Process_SessionOpen(handle) : 0;
    return (TransportError)(err != 0 ? err : p);
}

void TransportListenerManager::Process_SessionClose(boost::shared_ptr<SessionFacade> handle) {
    const Logger log = GetLogger();
    const long long id = handle ? (long long)handle->GetID() : 0;
    log("TransportListenerManager::Process_SessionClose: %x: processing session %lld", Address(this), id);
    ListenerMap copy;
    // Close dispatch runs inside destructors: nothing a listener does may escape it.
    try {
        CopyListeners(TransportEvent_SessionClose, copy);
    } catch (...) {
        copy.clear();
        log("TransportListenerManager::Process_SessionClose: %x: bad exception for handler", Address(this));
    }
    log("TransportListenerManager::Process_SessionClose: %x: processing %d listeners for session %lld", Address(this),
        (int)copy.size(), id);
    RunListeners<SessionListener>(
        copy, handle.get(), false,
        [&](const SessionListener& listener) { return listener(boost::shared_ptr<Session>(handle)); },
        [&] { log("TransportListenerManager::Process_SessionClose: %x: bad exception for handler", Address(this)); });
    log("TransportListenerManager::Process_SessionClose: %x: processed %d listeners for session %lld", Address(this),
        (int)copy.size(), id);
    copy.clear();
    if (parent_) parent_->Process_SessionClose(handle);
}

TransportError TransportListenerManager::Process_SessionRecvMessage(boost::shared_ptr<SessionFacade> handle,
                                                                    MessageBuffer message) {
    const Logger log = GetLogger();
    const long long id = handle ? (long long)handle->GetID() : 0;
    log("TransportListenerManager::Process_SessionRecvMessage: %x: processing session %lld", Address(this), id);
    ListenerMap copy;
    int err = 0;
    try {
        CopyListeners(TransportEvent_SessionRecvMessage, copy);
    } catch (...) {
        copy.clear();
        log("TransportListenerManager::Process_SessionRecvMessage: %x: bad exception for handler", Address(this));
        err = TransportError_ListenerException;
    }
    log("TransportListenerManager::Process_SessionRecvMessage: %x: processing %d listeners for session %lld",
        Address(this), (int)copy.size(), id);
    const int r = RunListeners<MessageListener>(
        copy, handle.get(), true,
        [&](const MessageListener& listener) { return listener(boost::shared_ptr<Session>(handle), message); },
        [&] {
            log("TransportListenerManager::Process_SessionRecvMessage: %x: bad exception for handler", Address(this));
        });
    if (err == 0) err = r;
    log("TransportListenerManager::Process_SessionRecvMessage: %x: processed %d listeners for session %lld, err=%d",
        Address(this), (int)copy.size(), id, err);
    copy.clear();
    const int p = parent_ ? parent_->Process_SessionRecvMessage(handle, message) : 0;
    return (TransportError)(err != 0 ? err : p);
}

}  // namespace orutransport
