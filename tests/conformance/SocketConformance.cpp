// The conformance suite over the socket transport: client sessions of one transporter talk to
// a server of another, over 127.0.0.1.
#include "ConformanceSuite.hpp"

#include "TransporterWatch.hpp"

#include <orutransport/SocketTransport.hpp>

namespace conformance {


class SocketHarness {
public:
    // A data push carries at least one byte: an empty message is refused at the send.
    static constexpr bool kEmptyMessagesCross = false;
    static constexpr bool kReceivingIsAPeer = true;

    bool SetUp() {
        client_ = SocketTransport::Create(2);
        serverSide_ = SocketTransport::Create(2);
        if (!client_ || !serverSide_) return false;
        clientWatch_.Watch(client_);
        serverWatch_.Watch(serverSide_);
        serverSide_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        client_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        server_ = serverSide_->ServerStart(0, true);
        return server_ && server_->GetPort() != 0;
    }
    Transporter& Client() { return *client_; }
    Listenable& Receiving() { return *serverSide_; }
    boost::shared_ptr<Session> Start() { return client_->ClientStart("127.0.0.1", server_->GetPort()); }
    bool ReleaseClient() { return clientWatch_.Release(client_); }
    bool TearDown() {
        const bool clientEnded = client_ ? clientWatch_.Release(client_) : true;
        server_.reset();
        const bool serverEnded = serverSide_ ? serverWatch_.Release(serverSide_) : true;
        return clientEnded && serverEnded;
    }

private:
    boost::shared_ptr<SocketTransport> client_;
    boost::shared_ptr<SocketTransport> serverSide_;
    boost::shared_ptr<SocketTransport::Server> server_;
    testsupport::TransporterWatch clientWatch_;
    testsupport::TransporterWatch serverWatch_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Socket, TransportConformance, SocketHarness);

}  // namespace conformance
