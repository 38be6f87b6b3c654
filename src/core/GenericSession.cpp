#include <orutransport/GenericSession.hpp>

#include <orutransport/GenericServer.hpp>
#include <orutransport/GenericTransporter.hpp>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <iterator>
#include <utility>

namespace orutransport {

namespace {

unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

// An empty vector about to be swapped into a session's queue: a long one's room is not left
// behind in a session that may go idle.
// What the incoming queue may hold before the medium is asked to stop reading: a host that
// is slower than its peer leaves the rest in the peer's socket, not in this process.
const std::size_t kIncomingFull = 1024 * 1024;
// Counted for each queued message beside its bytes: its allocations.
const std::size_t kMessageOverhead = 96;

std::size_t CostOf(const MessageBuffer& message) {
    return message ? message->size() + kMessageOverhead : 0;
}

void KeepSmall(std::vector<MessageBuffer>& empty) {
    if (empty.capacity() > 256) std::vector<MessageBuffer>().swap(empty);
}

}  // namespace

GenericSession::GenericSession(uint64_t id, boost::shared_ptr<GenericTransporter> transporter, GenericServer* server,
                               TransportListenerManager* parent)
    : logger_(transporter->GetLogger()),
      serverRegistry_(server ? server->registry_ : boost::shared_ptr<TransportListenerManager>()),
      registry_(logger_, parent ? parent : &transporter->registry_),
      opened_(false),
      closeNotified_(false),
      id_(id),
      transporter_(transporter),
      transporterRaw_(transporter.get()),
      server_(server),
      serverRef_(server ? server->GetWeakPtr() : boost::weak_ptr<GenericServer>()),
      incomingClosed_(false),
      incomingNotify_(false),
      incomingFull_(false),
      incomingCost_(0),
      incomingDrops_(0),
      outgoingClosed_(false),
      pulledOpen_(false),
      pulledEnded_(false),
      outgoingNotify_(false) {
    logger_("GenericSession::GenericSession: ctor %x, parent=%x, server=%x", Address(this), Address(transporter.get()),
            Address(server));
}

GenericSession::~GenericSession() {
    GenericServer* server;
    {
        boost::lock_guard<boost::mutex> lock(sessionLock_);
        server = server_;
    }
    logger_("GenericSession::GenericSession: dtor %x, server=%x", Address(this), Address(server));
    GenericSession::CloseInternal(true, false);
}

bool GenericSession::MarkOpened() {
    if (opened_ || closeNotified_) return false;
    opened_ = true;
    return true;
}

bool GenericSession::MarkCloseNotified() {
    if (closeNotified_) return false;
    closeNotified_ = true;
    return opened_;
}

void GenericSession::RemoveListener(const Guid& id) { registry_.RemoveListener(id); }

Guid GenericSession::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    return registry_.AddListener(event, listener, id);
}

uint64_t GenericSession::GetID() { return id_; }

bool GenericSession::IsClosed() {
    boost::lock_guard<boost::mutex> lock(sessionLock_);
    return transporter_.expired();
}

bool GenericSession::IsIncomingClosed() {
    boost::lock_guard<boost::mutex> lock(incomingLock_);
    return incomingClosed_;
}

bool GenericSession::IsOutgoingClosed() {
    boost::lock_guard<boost::mutex> lock(outgoingLock_);
    return outgoingClosed_;
}

boost::shared_ptr<GenericTransporter> GenericSession::GetGenericTransporterPtr() {
    boost::lock_guard<boost::mutex> lock(sessionLock_);
    return transporter_.lock();
}

boost::shared_ptr<Transporter> GenericSession::GetTransporter() { return GetGenericTransporterPtr(); }

TransportError GenericSession::SendMessage(MessageBuffer message) {
    const bool closed = IsClosed();
    const bool incomingClosed = IsIncomingClosed();
    logger_("GenericSession::SendMessage id=%lld, len=%d, dead=%d", (long long)id_, message ? (int)message->size() : 0,
            (int)(closed || incomingClosed));
    // An empty pointer holds no message; queueing it would only restart output and report a
    // send that never happens.
    if (!message) return TransportError_NoSession;
    if (closed || incomingClosed) return TransportError_NoSession;
    bool outgoingClosed = false;
    return PostOutgoingChecked(message, true, outgoingClosed) ? TransportError_Success : TransportError_NoSession;
}

TransportError GenericSession::SendMessageCopy(const unsigned char* data, uint64_t length) {
    if (!data && length > 0) {
        logger_("GenericSession::SendMessageCopy id=%lld, no data for len=%d", (long long)id_, (int)length);
        return TransportError_NoSession;
    }
    MessageBuffer copy = boost::make_shared<std::vector<unsigned char>>(data, data + length);
    return SendMessage(copy);
}

void GenericSession::PostIncoming(MessageBuffer message, bool closed) {
    logger_("GenericTransporter::PostIncoming for id=%lld, closed=%d", (long long)id_, (int)closed);
    QueueIncoming(&message, message ? 1 : 0, closed);
}

bool GenericSession::PostIncoming(std::vector<MessageBuffer>& messages) {
    logger_("GenericTransporter::PostIncoming for id=%lld, closed=%d", (long long)id_, 0);
    const bool full = QueueIncoming(messages.data(), messages.size(), false);
    messages.clear();
    return full;
}

bool GenericSession::QueueIncoming(MessageBuffer* messages, std::size_t count, bool closed) {
    bool post;
    bool full;
    {
        boost::lock_guard<boost::mutex> lock(incomingLock_);
        for (std::size_t i = 0; i < count; ++i) {
            incomingCost_ += CostOf(messages[i]);
            incoming_.push_back(std::move(messages[i]));
        }
        if (closed) incomingClosed_ = true;
        post = !incomingNotify_;
        incomingNotify_ = true;
        full = incomingCost_ > kIncomingFull;
        if (full) incomingFull_ = true;
    }
    if (!post) return full;
    // Looked up only for the one post of a burst. Set first, the flag lets no second job be
    // posted meanwhile; without an executor no job could run, and the flag is given back.
    boost::shared_ptr<GenericTransporter> transporter = GetGenericTransporterPtr();
    boost::shared_ptr<orucore::threads::AsyncExecutor> executor;
    if (transporter) executor = transporter->GetThreadpool();
    if (executor) {
        executor->Post(boost::bind(&GenericTransporter::StaticNotifyIncomingExecute,
                                   boost::weak_ptr<GenericTransporter>(transporter), id_),
                       0);
        return full;
    }
    boost::lock_guard<boost::mutex> lock(incomingLock_);
    incomingNotify_ = false;
    // No job will take the queue: the medium must not wait for one.
    incomingFull_ = false;
    return false;
}

MessageBuffer GenericSession::PullIncoming(bool& closed) {
    closed = false;
    boost::lock_guard<boost::mutex> lock(incomingLock_);
    if (!incoming_.empty()) {
        MessageBuffer message = std::move(incoming_.front());
        incoming_.erase(incoming_.begin());
        incomingCost_ -= CostOf(message);
        return message;
    }
    // Cleared under the same lock that PostIncoming tests it under: every message is either
    // taken by the running job or posts a new one.
    incomingNotify_ = false;
    closed = incomingClosed_;
    return MessageBuffer();
}

void GenericSession::PullIncomingAll(std::vector<MessageBuffer>& out, bool& closed) {
    closed = false;
    KeepSmall(out);
    bool resume = false;
    {
        boost::lock_guard<boost::mutex> lock(incomingLock_);
        if (incoming_.empty()) {
            incomingNotify_ = false;
            closed = incomingClosed_;
            return;
        }
        out.swap(incoming_);
        incomingCost_ = 0;
        resume = incomingFull_;
        incomingFull_ = false;
    }
    // The medium refills the queue while this burst is delivered.
    if (resume) ResumeIncoming();
}

void GenericSession::ResumeIncoming() {}

bool GenericSession::IsIncomingFull() {
    boost::lock_guard<boost::mutex> lock(incomingLock_);
    return incomingFull_;
}

std::size_t GenericSession::GetIncomingQueuedBytes() {
    boost::lock_guard<boost::mutex> lock(incomingLock_);
    return incomingCost_;
}

std::size_t GenericSession::GetIncomingQueueBound() { return kIncomingFull; }

bool GenericSession::PostOutgoing(MessageBuffer message) {
    bool closed = false;
    return PostOutgoingChecked(message, false, closed);
}

bool GenericSession::PostOutgoingChecked(MessageBuffer message, bool refuseClosed, bool& closed) {
    logger_("GenericTransporter::PostOutgoing for id=%lld", (long long)id_);
    bool notify = false;
    {
        boost::lock_guard<boost::mutex> lock(outgoingLock_);
        closed = outgoingClosed_;
        if (refuseClosed && closed) return false;
        if (message) outgoing_.push_back(std::move(message));
        if (!outgoingNotify_) {
            outgoingNotify_ = true;
            notify = true;
        }
    }
    if (!notify) return true;
    try {
        NotifyOutgoing();
    } catch (...) {
        // The hook left the outgoing state unknown; the session cannot send any more.
        logger_("GenericSession::PostOutgoing: %x, id=%lld, exception in NotifyOutgoing, closing", Address(this),
                (long long)id_);
        {
            boost::lock_guard<boost::mutex> lock(outgoingLock_);
            outgoing_.clear();
            pulledOpen_ = false;
            pulledEnded_ = false;
            outgoingNotify_ = false;
        }
        CloseInternal(true, false);
        return false;
    }
    return true;
}

MessageBuffer GenericSession::PullOutgoing() {
    boost::lock_guard<boost::mutex> lock(outgoingLock_);
    if (!outgoing_.empty()) {
        MessageBuffer message = std::move(outgoing_.front());
        outgoing_.erase(outgoing_.begin());
        pulledOpen_ = true;
        return message;
    }
    outgoingNotify_ = false;
    if (pulledOpen_) {
        pulledOpen_ = false;
        pulledEnded_ = true;
    }
    return MessageBuffer();
}

void GenericSession::PullOutgoingAll(std::vector<MessageBuffer>& out) {
    if (out.empty()) KeepSmall(out);
    boost::lock_guard<boost::mutex> lock(outgoingLock_);
    if (!outgoing_.empty()) {
        if (out.empty()) {
            out.swap(outgoing_);
        } else {
            out.insert(out.end(), std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(outgoing_.end()));
            outgoing_.clear();
        }
        pulledOpen_ = true;
        return;
    }
    outgoingNotify_ = false;
    if (pulledOpen_) {
        pulledOpen_ = false;
        pulledEnded_ = true;
    }
}

void GenericSession::PullOutgoingComplete() {
    bool finish;
    {
        boost::lock_guard<boost::mutex> lock(outgoingLock_);
        bool done;
        if (pulledEnded_) {
            // A run that ended with its empty pull completes every ended run; the output is
            // complete only if no later run has pulled messages or has messages to pull.
            pulledEnded_ = false;
            done = !pulledOpen_ && outgoing_.empty();
        } else {
            // The run stopped before its empty pull (the medium refused a message).
            pulledOpen_ = false;
            done = true;
        }
        finish = done && outgoingClosed_;
    }
    if (finish) CloseInternal(true, false);
}

void GenericSession::Close() { CloseInternal(true, true); }

bool GenericSession::CloseInternal(bool localInitiated, bool allowFlush) {
    boost::shared_ptr<GenericTransporter> transporter = GetGenericTransporterPtr();
    GenericTransporter* t = transporter.get();
    GenericServer* serverRaw;
    {
        boost::lock_guard<boost::mutex> lock(sessionLock_);
        // The plain pointer reaches a transporter that is being destroyed and still holds
        // this session; it is gone once the session has detached.
        if (!t) t = transporterRaw_;
        serverRaw = server_;
    }
    logger_("GenericSession::CloseInternal: %x, parent=%x, server=%x, localInitiated=%d, allowFlush=%d", Address(this),
            Address(t), Address(serverRaw), (int)localInitiated, (int)allowFlush);
    bool keep;
    bool resume;
    {
        boost::lock_guard<boost::mutex> lock(incomingLock_);
        incoming_.clear();
        incomingCost_ = 0;
        incomingDrops_.fetch_add(1);
        keep = allowFlush && !incomingClosed_;
        // The queue the medium waits on is gone: a session that stays to flush reads on, so
        // that it still hears its peer (whose messages it now drops) and the peer's close.
        resume = incomingFull_;
        incomingFull_ = false;
    }
    if (resume) ResumeIncoming();
    {
        boost::lock_guard<boost::mutex> lock(outgoingLock_);
        if (localInitiated) outgoingClosed_ = true;
        keep = keep && (!outgoing_.empty() || pulledOpen_ || pulledEnded_);
    }
    // Held across the removal: the host may release the server on another thread meanwhile.
    boost::shared_ptr<GenericServer> server;
    if (!keep) {
        boost::lock_guard<boost::mutex> lock(sessionLock_);
        server = serverRef_.lock();
        server_ = nullptr;
        serverRef_.reset();
        transporter_.reset();
        transporterRaw_ = nullptr;
    }
    if (t) t->SessionTable_Remove(this, server.get(), !keep, true);
    return keep;
}

}  // namespace orutransport
