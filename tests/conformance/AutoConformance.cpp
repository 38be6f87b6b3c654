// The conformance suite over the auto transport, once per route: client sessions of one auto
// transporter reach an auto server of another by the server's service (COM) or by its port
// (TCP), through the port spec the server reports.
#include "ConformanceSuite.hpp"

#include "TransporterWatch.hpp"

#include <orutransport/AutoTransport.hpp>

namespace conformance {
namespace {

enum class Route { Com, Tcp };

template <Route kRoute>
class AutoHarness {
public:
    // A COM stream write carries an empty message; a socket data push needs one byte at least.
    static constexpr bool kEmptyMessagesCross = kRoute == Route::Com;

    bool SetUp() {
        client_ = AutoTransport::Create(2, 1);
        serverSide_ = AutoTransport::Create(2, 1);
        if (!client_ || !serverSide_) return false;
        clientWatch_.Watch(client_);
        serverWatch_.Watch(serverSide_);
        serverSide_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        client_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        // Both halves, so that each route runs beside the other one's sub-server.
        server_ = serverSide_->ServerStart(AutoTransport::PortRandom, AutoTransport::ServiceRandom, false);
        if (!server_ || !server_->WaitRegistered(20000)) return false;
        const std::string spec = server_->GetPortSpec();
        const size_t halves = spec.find("::");
        spec_ = kRoute == Route::Com ? spec.substr(0, halves) : spec.substr(halves + 2);
        return true;
    }
    Transporter& Client() { return *client_; }
    Listenable& Receiving() { return *serverSide_; }
    boost::shared_ptr<Session> Start() { return client_->ClientStart("localhost", spec_); }
    bool ReleaseClient() { return clientWatch_.Release(client_); }
    bool TearDown() {
        const bool clientEnded = client_ ? clientWatch_.Release(client_) : true;
        server_.reset();
        const bool serverEnded = serverSide_ ? serverWatch_.Release(serverSide_) : true;
        return clientEnded && serverEnded;
    }

private:
    boost::shared_ptr<AutoTransport> client_;
    boost::shared_ptr<AutoTransport> serverSide_;
    boost::shared_ptr<AutoTransport::Server> server_;
    std::string spec_;
    testsupport::TransporterWatch clientWatch_;
    testsupport::TransporterWatch serverWatch_;
};

typedef AutoHarness<Route::Com> AutoComHarness;
typedef AutoHarness<Route::Tcp> AutoTcpHarness;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(AutoCom, TransportConformance, AutoComHarness);
INSTANTIATE_TYPED_TEST_SUITE_P(AutoTcp, TransportConformance, AutoTcpHarness);

}  // namespace conformance
