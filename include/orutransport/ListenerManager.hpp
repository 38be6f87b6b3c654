// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Interfaces.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <map>

namespace orutransport {

class SessionFacade;

typedef std::map<Guid, boost::any> ListenerMap;

// Listener storage without locking: event number to its listeners, ordered by id.
class ORUTRANSPORT_API ListenerManager {
public:
    ListenerManager() = default;
    virtual ~ListenerManager();

protected:
    Guid AddListener(int event, const boost::any& listener, const Guid* id);
    void RemoveListener(const Guid& id);
    // The event's listeners, or null when the event never had one.
    const ListenerMap* GetListeners(int event) const;

private:
    std::map<int, ListenerMap> listeners_;
};

// The registry embedded in every transporter, server and session. Dispatch runs the event's
// listeners in ascending id order from a copy taken under the lock, so listeners may add or
// remove listeners on any registry, then hands the event to the parent registry. The copy is
// shared and never changed: dispatches share it until a listener is added or removed.
// Lock order: the caller's session handler lock before this registry's mutex; the mutex is
// never held while anything else is called.
class ORUTRANSPORT_API TransportListenerManager : public ListenerManager {
public:
    // parent is not owned and must outlive every dispatch of this registry.
    TransportListenerManager(Logger logger, TransportListenerManager* parent);
    ~TransportListenerManager() override;

    virtual Guid AddListener(TransportEvent event, boost::any listener, Guid* id);
    virtual void RemoveListener(const Guid& id);

    // Each answers the first result other than TransportError_Success along the chain: a
    // listener's own value, TransportError_ListenerException for a throw, a wrong type or an
    // empty function, TransportError_SessionClosed for a TransportError_Success from a
    // listener that closed its handle.
    TransportError Process_SessionOpen(boost::shared_ptr<SessionFacade> handle);
    void Process_SessionClose(boost::shared_ptr<SessionFacade> handle);
    TransportError Process_SessionRecvMessage(boost::shared_ptr<SessionFacade> handle, MessageBuffer message);

    // Replaces the logger; safe while other threads dispatch. A null logger logs nothing.
    void SetLogger(Logger logger);

protected:
    typedef boost::shared_ptr<const ListenerMap> ListenerSnapshot;

    // The event's listeners as they are now; empty when it has none.
    ListenerSnapshot CopyListeners(TransportEvent event);

private:
    Logger GetLogger() const { return logger_.load(std::memory_order_acquire); }
    // The body of the three Process_*: runs this registry's own listeners of Event's event
    // through call and answers their result (the parent is the caller's). Event names the
    // listener type, whether results count, and the log texts.
    template <class Event, class Call>
    int Dispatch(const boost::shared_ptr<SessionFacade>& handle, Call call);

    std::atomic<LoggerStorage> logger_;
    boost::mutex mutex_;
    std::map<int, ListenerSnapshot> snapshots_;  // under mutex_
    TransportListenerManager* parent_;
};

}  // namespace orutransport
