#include <orutransport/ComTransport.hpp>

#include <orutransport/ComTransportEndPoint.hpp>
#include <orutransport/ComTransportEndPointFactory.hpp>
#include <orutransport/ScopedComInit.hpp>

#include "ComLog.hpp"

#include <orucom/Runtime.hpp>

#include <boost/thread/locks.hpp>

#include <atomic>

namespace orutransport {

namespace {

// What a held Write's cancel notice reaches: lives on the holding thread's stack until the
// notice is revoked, which waits for a notify that runs.
struct CallerEnd {
    ComTransport::Session* session;
    std::atomic<bool> gone;
};

}  // namespace

ComTransport::Session::Session(uint64_t id, boost::shared_ptr<ComTransport> transporter, ComTransport::Server* server,
                               TransportListenerManager* parent)
    : GenericSession(id, transporter, server, parent),
      holding(false),
      writing(nullptr),
      writesStopped(false),
      endPoint(nullptr),
      endPointIdentity(nullptr),
      sendLoopRan(false),
      sendLoopSuccess(true),
      sendLoopCount(0) {
    GetLogger()("ComSession::ctor %x, parent=%x", comlog::Address(this), comlog::Address(transporter.get()));
}

ComTransport::Session::~Session() {
    GetLogger()("ComSession::dtor %x", comlog::Address(this));
    // A session that was never closed (a failed start) disconnects its endpoint here.
    Close();
}

boost::shared_ptr<ComTransport> ComTransport::Session::GetParentComTransporter() {
    return boost::static_pointer_cast<ComTransport>(GetGenericTransporterPtr());
}

bool ComTransport::Session::CloseInternal(bool localInitiated, bool allowFlush) {
    GetLogger()("ComSession::CloseInternal %x start id=%lld", comlog::Address(this), (long long)GetID());
    const bool keepOpen = GenericSession::CloseInternal(localInitiated, allowFlush);
    if (!keepOpen) {
        // A Write in flight keeps the COM lock for as long as its receiver holds it back or
        // does not answer; ending its connection returns it at once.
        orucom::ISequentialStream* target = StopWrites();
        if (target != nullptr) {
            GetLogger()("ComSession::CloseInternal %x, id=%lld, ending the connection of the write in flight",
                        comlog::Address(this), (long long)GetID());
            EndWrite(target);
        }
        // After a running turn: the turn never sees its endpoint go.
        boost::lock_guard<boost::recursive_mutex> hold(comLock);
        ComTransportEndPoint* endpoint = endPoint;
        endPoint = nullptr;
        if (endpoint != nullptr) {
            ScopedComInit apartment;
            endpoint->Disconnect(true);
        }
    }
    GetLogger()("ComSession::CloseInternal %x end id=%lld", comlog::Address(this), (long long)GetID());
    return keepOpen;
}

void ComTransport::Session::NotifyOutgoing() {
    GetLogger()("ComSession::NotifyOutgoing for id=%lld", (long long)GetID());
    boost::shared_ptr<ComTransport> t = GetParentComTransporter();
    if (!t) return;
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool = t->GetComThreadpool();
    // None while the transporter closes; its close then closes this session.
    if (!pool) return;
    // A plain pointer: the transporter joins its pool before any of it goes. The turn holds it
    // for its run, so its last reference may end there; the turn touches nothing of it after.
    ComTransport* raw = t.get();
    const uint64_t id = GetID();
    // Only the id travels with the posted turn, so waiting turns don't keep a closed session
    // alive.
    pool->Post([raw, id] { raw->NotifyOutgoingExecute(id); }, 0);
}

void ComTransport::Session::ResumeIncoming() { WakeHold(); }

orucom::ISequentialStream* ComTransport::Session::StopWrites() {
    boost::lock_guard<boost::mutex> hold(writeLock);
    writesStopped = true;
    return writing != nullptr ? writing->StopSending() : nullptr;
}

bool ComTransport::Session::WritesStopped() {
    boost::lock_guard<boost::mutex> hold(writeLock);
    return writesStopped;
}

void ComTransport::Session::EndWrite(orucom::ISequentialStream* target) {
    ScopedComInit apartment;
    orucom::CoDisconnectProxy(target);
    target->Release();
}

void ComTransport::Session::WakeHold() {
    // Taken once so that a holder between its test and its wait cannot miss the wake-up.
    { boost::lock_guard<boost::mutex> hold(holdLock); }
    holdChanged.notify_all();
}

bool ComTransport::Session::IsHeld() {
    boost::lock_guard<boost::mutex> hold(holdLock);
    return holding;
}

bool ComTransport::Session::TakeHold() {
    boost::lock_guard<boost::mutex> hold(holdLock);
    if (holding) return false;
    holding = true;
    return true;
}

void ComTransport::Session::StaticCallerGone(void* context) {
    CallerEnd* end = static_cast<CallerEnd*>(context);
    end->gone.store(true);
    end->session->WakeHold();
}

void ComTransport::Session::HoldIncoming() {
    GetLogger()("ComSession::HoldIncoming %x, id=%lld, queued=%d, bound=%d", comlog::Address(this), (long long)GetID(),
                (int)GetIncomingQueuedBytes(), (int)GetIncomingQueueBound());
    CallerEnd end{this, {false}};
    orucom::DWORD notice = 0;
    // The end of the caller's connection wakes the hold as a close or a resume does. Nothing
    // registered: the caller is gone already, and nobody waits for this Write.
    const bool noticed = orucom::CoRegisterCancelNotice(&Session::StaticCallerGone, &end, &notice) == orucom::S_OK;
    {
        boost::unique_lock<boost::mutex> hold(holdLock);
        while (noticed && !end.gone.load() && IsIncomingFull() && !IsClosed() && !IsIncomingClosed()) {
            holdChanged.wait(hold);
        }
        holding = false;
    }
    // Outside holdLock: the revoke waits for a notify that runs, and the notify takes it.
    if (noticed) orucom::CoRevokeCancelNotice(notice);
    GetLogger()("ComSession::HoldIncoming %x, id=%lld, released", comlog::Address(this), (long long)GetID());
}

void ComTransport::Session::RunSendLoop() {
    bool success = true;
    int count = 0;
    while (success && endPoint != nullptr) {
        MessageBuffer message = PullOutgoing();
        if (!message) break;
        {
            // Set under the COM lock that this turn holds: a close that finds the endpoint
            // here may use it, since it cannot go before the turn ends. Stopped writes drop
            // the rest, as a close without flushing does.
            boost::lock_guard<boost::mutex> hold(writeLock);
            if (writesStopped) break;
            writing = endPoint;
        }
        success = endPoint->SendMessage(message);
        {
            boost::lock_guard<boost::mutex> hold(writeLock);
            writing = nullptr;
        }
        LogSent(success);
        if (success) ++count;
    }
    sendLoopRan = true;
    sendLoopSuccess = success;
    sendLoopCount = count;
}

void ComTransport::Session::FinishSendLoop(bool success, int count) {
    PullOutgoingComplete();
    LogSentTotal(count, success);
    if (!success) {
        // The failed message is gone and nothing would send the rest; end the session the way
        // a vanished peer does, so that the host hears of it.
        GetLogger()("ComSession::FinishSendLoop %x, id=%lld, send failed, closing", comlog::Address(this),
                    (long long)GetID());
        PostIncoming(MessageBuffer(), true);
        WakeHold();
    }
}

// state stays 0 until Init succeeds, and PerformIO turns down a session in that state.
ComTransport::ClientSession::ClientSession(uint64_t id, boost::shared_ptr<ComTransport> transporter)
    : Session(id, transporter, nullptr, transporter->GetListenerManager()), state(0) {
    GetLogger()("ComClientSession::ctor %x", comlog::Address(this));
}

ComTransport::ClientSession::~ClientSession() {}

// Makes the endpoint but does not connect it; that waits for the first PerformIO. False when the
// transporter or its client factory is gone, or when no endpoint could be made.
bool ComTransport::ClientSession::Init(const Guid& serviceId) {
    boost::shared_ptr<ComTransport> t = GetParentComTransporter();
    GetLogger()("ComClientSession::Init %x, parent=%x", comlog::Address(this), comlog::Address(t.get()));
    ComTransportEndPointFactory* factory = t ? t->GetClientEndPointFactory() : nullptr;
    if (factory == nullptr) return false;
    service = serviceId;
    ComTransportEndPoint* endpoint = factory->CreateEndPoint(GetID(), true);
    if (endpoint == nullptr) {
        GetLogger()("ComClientSession::Init: could not create endpoint");
        return false;
    }
    endPoint = endpoint;
    // An atomic copy of the endpoint's address that can be read without comLock. CloseInternal
    // doesn't clear it, so it may outlive the endpoint: compare it, don't dereference it.
    endPointIdentity.store(endpoint, std::memory_order_release);
    state = 1;
    return true;
}

bool ComTransport::ClientSession::PerformIO() {
    {
        // Only looked at: the turn holds the object, and a host reference kept across the
        // connect and the writes would keep the transporter open for as long as they wait.
        boost::shared_ptr<ComTransport> t = GetParentComTransporter();
        GetLogger()("ComClientSession::PerformIO %x, paent=%x", comlog::Address(this), comlog::Address(t.get()));
        if (!t) return false;
    }
    switch (state) {
        case 1:
            // The host let go once this turn had begun: its connect does not start either.
            if (WritesStopped()) {
                GetLogger()("ComClientSession::PerformIO: the host let go, no connection started");
                return false;
            }
            GetLogger()("ComClientSession::PerformIO: starting connection...");
            if (endPoint == nullptr || !endPoint->Connect(service)) {
                GetLogger()("ComClientSession::PerformIO: failed to connect to server");
                PostIncoming(MessageBuffer(), true);
                return false;
            }
            state = 2;
            GetLogger()("ComClientSession::PerformIO: created instance");
            break;
        case 2:
            break;
        default:
            GetLogger()("ComClientSession::PerformIO: bad state=%d", state);
            return false;
    }
    RunSendLoop();
    return true;
}

void ComTransport::ClientSession::LogSent(bool success) {
    GetLogger()("ComClientSession::PerformIO: sent with success=%d", (int)success);
}

void ComTransport::ClientSession::LogSentTotal(int count, bool success) {
    GetLogger()("ComClientSession::PerformIO: sent %d messages, success=%d", count, (int)success);
}

ComTransport::ServerSession::ServerSession(uint64_t id, boost::shared_ptr<ComTransport> transporter,
                                           ComTransport::Server* server, TransportListenerManager* parent,
                                           ComTransportEndPoint* endpoint)
    : Session(id, transporter, server, parent) {
    GetLogger()("ComServerSession::ctor %x, server=%x", comlog::Address(this), comlog::Address(server));
    endPoint = endpoint;
    endPointIdentity.store(endpoint, std::memory_order_release);
    // The session takes its own hold on an endpoint that it did not make. The pointer must not be
    // null here; SessionCreate tests it before constructing.
    endpoint->AddParentRef();
}

ComTransport::ServerSession::~ServerSession() {}

// Needs no states, as the endpoint is there from construction. It returns true even when a send
// failed; that outcome is in sendLoopSuccess.
bool ComTransport::ServerSession::PerformIO() {
    GetLogger()("ComServerSession::PerformIO %x", comlog::Address(this));
    RunSendLoop();
    return true;
}

void ComTransport::ServerSession::LogSent(bool success) {
    GetLogger()("ComServerSession::SendMessage with %d", (int)success);
}

// Called once from FinishSendLoop; count covers the messages that were sent, not the one that
// failed.
void ComTransport::ServerSession::LogSentTotal(int count, bool success) {
    GetLogger()("ComServerSession::sent %d messages, success=%d", count, (int)success);
}

}  // namespace orutransport
