#pragma once

#include <orutransport/orutransport.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace coretest {

using namespace orutransport;

// How a test session's NotifyOutgoing behaves.
enum class Medium {
    Echo,    // like the loopback: every pulled message comes back into the incoming queue
    Manual,  // only counts the call; the test pulls and completes by hand
    Throw    // throws
};

// A transport built on the generic classes for tests: client sessions, a server that accepts on
// demand, and the protected operations a derived transport uses, opened up.
class TestTransport : public GenericTransporter {
public:
    class Session;
    class Server;

    static boost::shared_ptr<TestTransport> Create(const boost::shared_ptr<orucore::threads::AsyncExecutor>& executor);
    ~TestTransport() override;

    // The calling order of a client start, on the given medium.
    boost::shared_ptr<orutransport::Session> ClientStart(Medium medium = Medium::Echo);
    // A server, already holding its own weak pointer.
    boost::shared_ptr<Server> ServerStart();
    boost::shared_ptr<Session> Find(uint64_t id);

    void CloseTransporter() { Close(); }
    using GenericTransporter::CreateSessionFacade;
    using GenericTransporter::GetGenericTransporterPtr;
    using GenericTransporter::GetNextSessionID;
    using GenericTransporter::SessionTable_Add;
    static void SetIdCounter(int32_t value) { SetSessionIdCounter(value); }

protected:
    TestTransport() = default;
};

class TestTransport::Session : public GenericSession {
public:
    Session(uint64_t id, boost::shared_ptr<TestTransport> transporter, Medium medium, GenericServer* server = nullptr,
            TransportListenerManager* parent = nullptr);
    ~Session() override;

    int NotifyCount() const { return notifyCount_.load(); }
    int ResumeCount() const { return resumeCount_.load(); }
    void SetMedium(Medium medium) { medium_.store(medium); }
    using GenericSession::CloseInternal;

protected:
    void NotifyOutgoing() override;
    void ResumeIncoming() override { ++resumeCount_; }

private:
    std::atomic<int> notifyCount_{0};
    std::atomic<int> resumeCount_{0};
    std::atomic<Medium> medium_;
};

class TestTransport::Server : public GenericServer {
public:
    explicit Server(boost::shared_ptr<TestTransport> transporter);
    ~Server() override;

    std::string GetPortSpec() override { return "test"; }

    // Accepts one session as a transport's accept handler does: registers it through the server
    // and announces it, so that its open listeners run on the executor. Empty when refused
    // (*result tells why).
    boost::shared_ptr<Session> Accept(Medium medium = Medium::Echo, TransportError* result = nullptr);
    // Registers a session made by the test.
    TransportError Add(boost::shared_ptr<Session> session) { return SessionTable_Add(session, true, false); }

    using GenericServer::GetListenerManager;
    using GenericServer::GetNextSessionID;
    using GenericServer::GetParentTransporter;
    using GenericServer::SetWeakPtr;
};

}  // namespace coretest
