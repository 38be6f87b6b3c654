// The conformance suite over the COM transport: client sessions of one transporter reach a
// server of another through the class object registered under a fresh service GUID. Both
// transporters live in this process, so the lookup gives the class object itself.
#include "ConformanceSuite.hpp"

#include "ClientServerHarness.hpp"

#include <orutransport/ComTransport.hpp>

namespace conformance {
namespace {

class ComHarness : public ClientServerHarness<ComTransport, ComTransport::Server> {
public:
    // One stream write per message, of any length: an empty message is one empty write.
    static constexpr bool kEmptyMessagesCross = true;

    bool SetUp() {
        if (!Adopt(ComTransport::Create(2, 2), ComTransport::Create(2, 2))) return false;
        server_ = serverSide_->ServerStart(Guid());
        return server_ && server_->WaitRegistered(20000);
    }
    boost::shared_ptr<Session> Start() { return client_->ClientStart(server_->GetServiceID()); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Com, TransportConformance, ComHarness);

}  // namespace conformance
