// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Interfaces.hpp>
#include <orutransport/ListenerManager.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orutransport {

class GenericServer;
class GenericTransporter;

// The common body of every transport's session: id, link to the transporter, listener registry,
// the incoming queue (filled by the medium, drained by the transporter's notification job on the
// callback executor) and the outgoing queue (filled by SendMessage, drained by the transport
// through NotifyOutgoing). Owned by its transporter's session table; hosts hold handles.
//
// The session, incoming and outgoing locks are taken one at a time and never held while the
// transporter, a listener or NotifyOutgoing is called. The handler lock belongs to the
// transporter, which holds it around every listener call for this session.
class ORUTRANSPORT_API GenericSession : public Session {
public:
    // Closes without flushing if no close did so before (this class's own CloseInternal).
    ~GenericSession() override;

    void RemoveListener(const Guid& id) override;
    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    uint64_t GetID() override;
    // A null data with length > 0 answers TransportError_NoSession; length 0 sends an empty,
    // non-null message.
    TransportError SendMessageCopy(const unsigned char* data, uint64_t length) override;
    // Queues the buffer itself. TransportError_NoSession for an empty pointer, a closed session, either direction
    // closed, or a NotifyOutgoing that threw (the session is then closed without flushing).
    TransportError SendMessage(MessageBuffer message) override;
    // True once the session has detached from its transporter (closed and not flushing).
    bool IsClosed() override;
    boost::shared_ptr<Transporter> GetTransporter() override;
    // The remote side has closed.
    virtual bool IsIncomingClosed();
    // The session was closed on this side; no more sends.
    virtual bool IsOutgoingClosed();

    // From the medium's threads. Appends a non-empty message; closed reports the remote close.
    // Posts one notification job unless one is pending or running. An empty message with closed
    // false only asks for a notification (a new server session is announced that way).
    void PostIncoming(MessageBuffer message, bool closed);
    // From the medium's threads: appends the messages (none empty), in order, and posts as the
    // single form does, taking the queue's lock once. Leaves messages empty. True when the queue
    // now holds more than it should: the medium stops reading until ResumeIncoming.
    bool PostIncoming(std::vector<MessageBuffer>& messages);
    // From the notification job: the oldest message, or empty when the queue is empty (which
    // clears the notify flag; closed then tells whether the remote side has closed).
    MessageBuffer PullIncoming(bool& closed);
    // From the notification job: every queued message moved into out, which must be empty; an
    // empty out is the empty pull of PullIncoming.
    void PullIncomingAll(std::vector<MessageBuffer>& out, bool& closed);
    // Appends a non-empty message and calls NotifyOutgoing on this thread, holding no lock, when
    // no notification is outstanding. An empty message only restarts output. Answers false when
    // NotifyOutgoing threw: the session is then closed without flushing.
    bool PostOutgoing(MessageBuffer message);
    // From the transport's sending code: the oldest message, or empty when the queue is empty,
    // which ends the run and clears the outgoing-notify flag.
    MessageBuffer PullOutgoing();
    // Every queued message appended to out, as that many PullOutgoing calls; nothing appended
    // is the empty pull that ends the run.
    void PullOutgoingAll(std::vector<MessageBuffer>& out);
    // Once per run, when the messages it pulled have been handed to the medium: after its empty
    // pull (covering every run that ended before), or at once when the medium refused a message
    // and the run stops early. A close waiting for output completes here, once no other run
    // still holds or has yet to pull messages.
    void PullOutgoingComplete();

protected:
    // transporter must not be empty; server and parent may be null (parent null: the
    // transporter's registry). Registers nothing: the transport enters the session with
    // SessionTable_Add. A server's session holds it weakly, so the server may go first.
    GenericSession(uint64_t id, boost::shared_ptr<GenericTransporter> transporter, GenericServer* server,
                   TransportListenerManager* parent);

    // CloseInternal(true, true) through the virtual slot.
    void Close() override;
    // Any thread, holding a strong reference to the session. Drops undelivered incoming
    // messages, runs the close listeners at the first close, and answers true (keep open) when
    // flushing is allowed, the remote side is open and output is queued or in flight; otherwise
    // the session leaves its server and the session table. An override calls this one first and
    // releases its medium only when it answers false.
    virtual bool CloseInternal(bool localInitiated, bool allowFlush);
    // The transport's hook: called by PostOutgoing on the posting thread, holding no session
    // lock, exactly when it has just set the outgoing-notify flag. Pull until empty, then call
    // PullOutgoingComplete once the pulled messages are handed over; or return without pulling
    // when the medium is not ready (the flag stays set and later posts only queue). May throw:
    // the session then closes without flushing.
    virtual void NotifyOutgoing() = 0;
    // The transport's hook for reading again: called once on the notification job's thread,
    // holding no session lock, after the job took a queue that PostIncoming had reported full.
    // Must not block. This version does nothing.
    virtual void ResumeIncoming();
    // The medium's view of its incoming queue: full from the PostIncoming that reported it so
    // until the notification job took the queue or the session closed; the bytes the queued
    // messages hold, roughly; and the bound past which the queue is full.
    bool IsIncomingFull();
    std::size_t GetIncomingQueuedBytes();
    static std::size_t GetIncomingQueueBound();

    // Empty once the session has detached.
    boost::shared_ptr<GenericTransporter> GetGenericTransporterPtr();
    // The session's own copy of its transporter's logger.
    Logger GetLogger() const { return logger_; }

private:
    friend class GenericTransporter;
    friend class GenericServer;

    // Answers whether the queue is now full.
    bool QueueIncoming(MessageBuffer* messages, std::size_t count, bool closed);
    // PostOutgoing; with refuseClosed, refuses (false, closed set) once the outgoing side is closed.
    bool PostOutgoingChecked(MessageBuffer message, bool refuseClosed, bool& closed);
    // The listener state, stepped by the transporter under handlerLock_: a session opens at
    // most once, is close-notified at most once, and never opens after its close.
    // MarkOpened: true when this call opened it (its open listeners are due).
    bool MarkOpened();
    // MarkCloseNotified: true at the first close of an opened session (its close listeners
    // are due); also closes a session that never opened, for good.
    bool MarkCloseNotified();
    bool IsOpened() const { return opened_; }
    // Opened and not yet close-notified: message listeners may run.
    bool IsDelivering() const { return opened_ && !closeNotified_; }

    boost::mutex sessionLock_;
    const Logger logger_;
    // The accepting server's registry, kept for this session's dispatches: the server may be
    // destroyed while the transporter's close still runs this session's close listeners.
    const boost::shared_ptr<TransportListenerManager> serverRegistry_;
    TransportListenerManager registry_;
    boost::recursive_mutex handlerLock_;
    bool opened_;          // under handlerLock_
    bool closeNotified_;   // under handlerLock_
    const uint64_t id_;
    boost::weak_ptr<GenericTransporter> transporter_;  // under sessionLock_
    GenericTransporter* transporterRaw_;               // under sessionLock_; null once detached
    GenericServer* server_;                            // under sessionLock_; identity and logs only
    boost::weak_ptr<GenericServer> serverRef_;         // under sessionLock_

    boost::mutex incomingLock_;
    // Vectors, swapped whole with the puller's: no allocation per message, none while empty.
    std::vector<MessageBuffer> incoming_;
    bool incomingClosed_;
    bool incomingNotify_;
    bool incomingFull_;         // PostIncoming reported the queue full; the medium waits
    std::size_t incomingCost_;  // bytes the queued messages hold, roughly
    // Counts the closes that dropped the incoming queue: a job delivering messages it pulled
    // before one drops the rest of them too.
    std::atomic<uint32_t> incomingDrops_;

    boost::mutex outgoingLock_;
    std::vector<MessageBuffer> outgoing_;
    bool outgoingClosed_;
    bool pulledOpen_;      // the running batch pulled messages and has not ended
    bool pulledEnded_;     // a batch that pulled messages ended and awaits its completion
    bool outgoingNotify_;
};

}  // namespace orutransport
