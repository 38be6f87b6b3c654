// The conformance suite over the socket transport: client sessions of one transporter talk to
// a server of another, over 127.0.0.1.
#include "ConformanceSuite.hpp"

#include "ClientServerHarness.hpp"

#include <orutransport/SocketTransport.hpp>

namespace conformance {


class SocketHarness : public ClientServerHarness<SocketTransport, SocketTransport::Server> {
public:
    // A data push carries at least one byte: an empty message is refused at the send.
    static constexpr bool kEmptyMessagesCross = false;

    bool SetUp() {
        if (!Adopt(SocketTransport::Create(2), SocketTransport::Create(2))) return false;
        server_ = serverSide_->ServerStart(0, true);
        return server_ && server_->GetPort() != 0;
    }
    boost::shared_ptr<Session> Start() { return client_->ClientStart("127.0.0.1", server_->GetPort()); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Socket, TransportConformance, SocketHarness);

}  // namespace conformance
