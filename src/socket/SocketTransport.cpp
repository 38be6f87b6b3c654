#include <orutransport/SocketTransport.hpp>

#include <orutransport/SocketSession.hpp>

#include <orutransport/SessionFacade.hpp>

#include <orutransport/DeferredRelease.hpp>

#include <orutransport/connection/ZelConnectionBlock.hpp>
#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>

#include <boost/thread/locks.hpp>

namespace orutransport {

boost::shared_ptr<SocketTransport> SocketTransport::Create(int threads) {
    return Create(orucore::threads::CreateAsyncThreadedExecutor("Socket Transport Thread Pool", threads,
                                                                orucore::threads::ThreadPriority_Normal,
                                                                boost::function<void()>(), boost::function<void()>()));
}

boost::shared_ptr<SocketTransport> SocketTransport::Create(
    const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor) {
    if (!executor) return boost::shared_ptr<SocketTransport>();
    // The last reference may go on the network thread (a connection callback held the
    // transporter for its call), and the close joins that thread.
    boost::shared_ptr<SocketTransport> t(new SocketTransport(), DeferredDelete());
    if (!t->SockInit(executor, t)) return boost::shared_ptr<SocketTransport>();
    return t;
}

SocketTransport::SocketTransport()
    : started(false),
      flushStallPeriod(ZelConnectionRaw::kDefaultFlushStallPeriod),
      env(new ZelConnectionEnv()), blockFactory(new ZelConnectionBlockFactory()) {}

void SocketTransport::SetFlushStallPeriod(int32_t milliseconds) { flushStallPeriod.store(milliseconds); }

bool SocketTransport::IsOwnThread() const { return env->IsNetworkThread(); }

SocketTransport::~SocketTransport() {
    GetLogger()("SocketTransport::dtor");
    Close();
}

bool SocketTransport::SockInit(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor,
                               boost::shared_ptr<SocketTransport> self) {
    if (!GenericTransporter::Init(executor, self)) return false;
    if (!env->Start()) {
        GetLogger()("SocketTransport::Init: could not init env");
        return false;
    }
    started = true;
    return true;
}

void SocketTransport::SetLogger(Logger newLogger, ZelLogger zelLogger) {
    ZelConnectionEnv::SetLogger(zelLogger);
    GenericTransporter::SetLogger(newLogger, zelLogger);
}

void SocketTransport::Close() {
    GetLogger()("SocketTransport::Close");
    started = false;
    env->Stop();
    GenericTransporter::Close();
}

boost::shared_ptr<SocketTransport> SocketTransport::GetSocketTransportPtr() {
    return boost::static_pointer_cast<SocketTransport>(GetGenericTransporterPtr());
}

boost::shared_ptr<orutransport::Session> SocketTransport::ClientStart(std::string host, uint16_t port) {
    if (!started || host.empty()) return boost::shared_ptr<orutransport::Session>();
    boost::shared_ptr<SocketTransport> t = GetSocketTransportPtr();
    if (!t) return boost::shared_ptr<orutransport::Session>();

    boost::shared_ptr<ClientSession> session(new ClientSession(GetNextSessionID(), t));
    boost::shared_ptr<SessionFacade> handle;
    {
        boost::lock_guard<boost::recursive_mutex> hold(GetHandlerLock(session));
        // The session is in the table before its connector exists, so that a fast connect
        // finds it; its open listeners run only once the connector is under way.
        if (SessionTable_Add(session, true, false) != TransportError_Success) return boost::shared_ptr<orutransport::Session>();
        if (!session->Init(host, port)) {
            // Never opened: the close takes it out of the table without close listeners.
            session->CloseInternal(true, false);
            return boost::shared_ptr<orutransport::Session>();
        }
        if (SessionTable_Add(session, false, true) != TransportError_Success) return boost::shared_ptr<orutransport::Session>();
        handle = CreateSessionFacade(session->GetID(), true, false, false);
    }
    return handle;
}

int SocketTransport::NotifyOutgoingExecute(uint64_t id) {
    GetLogger()("SocketTransport::NotifyOutgoingExecute id=%lld", (long long)id);
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(SessionTable_Find(id));
    if (!session) {
        GetLogger()("SocketTransport::NotifyOutgoingExecute could not find session id=%lld", (long long)id);
        return 0;
    }
    bool success = true;
    int numsent = 0;
    // All that is queued, pulled under one lock; the connection gathers it into its writes.
    std::vector<MessageBuffer> pulled;
    ZelConnectionBlock::DataPushMessage push;
    while (success && session->connection != nullptr) {
        session->PullOutgoingAll(pulled);
        if (pulled.empty()) break;
        for (MessageBuffer& msg : pulled) {
            if (session->connection == nullptr) break;  // closed by a failed write on the way
            push.data = std::move(msg);
            success = session->connection->Send(push);
            if (!success) break;
            ++numsent;
        }
        push.data.reset();
        pulled.clear();
    }
    ZelConnectionBlock* connection = session->connection;
    if (!success) {
        // Only a broken connection refuses a non-empty message: close it, so that the session
        // sees its remote close instead of keeping messages that no job will ever send.
        session->PullOutgoingComplete();
        if (session->connection != nullptr) session->connection->Close();
    }
    GetLogger()("SocketTransport::NotifyOutgoingExecute finished success=%d, conn=%x, id=%lld, numsent=%d", success ? 1 : 0,
           (unsigned)(uintptr_t)connection, (long long)id, numsent);
    return 1;
}

void SocketTransport::WatchFlushingCloseExecute(uint64_t id) {
    boost::shared_ptr<Session> session = boost::dynamic_pointer_cast<Session>(SessionTable_Find(id));
    if (session && session->connection != nullptr) session->connection->WatchFlushingClose();
}

}  // namespace orutransport
