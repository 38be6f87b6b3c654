// The conformance suite over the auto transport, once per route: client sessions of one auto
// transporter reach an auto server of another by the server's service (COM) or by its port
// (TCP), through the port spec the server reports.
#include "ConformanceSuite.hpp"

#include "ClientServerHarness.hpp"

#include <orutransport/AutoTransport.hpp>

namespace conformance {
namespace {

enum class Route { Com, Tcp };

template <Route kRoute>
class AutoHarness : public ClientServerHarness<AutoTransport, AutoTransport::Server> {
public:
    // A COM stream write carries an empty message; a socket data push needs one byte at least.
    static constexpr bool kEmptyMessagesCross = kRoute == Route::Com;

    bool SetUp() {
        if (!Adopt(AutoTransport::Create(2, 1), AutoTransport::Create(2, 1))) return false;
        // Both halves, so that each route runs beside the other one's sub-server.
        server_ = serverSide_->ServerStart(AutoTransport::PortRandom, AutoTransport::ServiceRandom, false);
        if (!server_ || !server_->WaitRegistered(20000)) return false;
        const std::string spec = server_->GetPortSpec();
        const size_t halves = spec.find("::");
        spec_ = kRoute == Route::Com ? spec.substr(0, halves) : spec.substr(halves + 2);
        return true;
    }
    boost::shared_ptr<Session> Start() { return client_->ClientStart("localhost", spec_); }

private:
    std::string spec_;
};

typedef AutoHarness<Route::Com> AutoComHarness;
typedef AutoHarness<Route::Tcp> AutoTcpHarness;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(AutoCom, TransportConformance, AutoComHarness);
INSTANTIATE_TYPED_TEST_SUITE_P(AutoTcp, TransportConformance, AutoTcpHarness);

}  // namespace conformance
