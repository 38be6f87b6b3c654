// The conformance suite over the loopback transport: what a session sends comes back to it.
#include "ConformanceSuite.hpp"

#include "TransporterWatch.hpp"

#include <orutransport/LoopbackTransport.hpp>

namespace conformance {


// One transporter plays both ends: Client and Receiving return the same object, so a listener
// added for the receiving side hears the client session's own messages. Both dereference
// transport_, so SetUp must have succeeded first.
class LoopbackHarness {
public:
    static constexpr bool kEmptyMessagesCross = true;
    static constexpr bool kReceivingIsAPeer = false;

    bool SetUp() {
        transport_ = LoopbackTransport::Create(2);
        if (!transport_) return false;
        watch_.Watch(transport_);
        transport_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        return true;
    }
    Transporter& Client() { return *transport_; }
    Listenable& Receiving() { return *transport_; }
    boost::shared_ptr<Session> Start() { return transport_->ClientStart(); }
    bool ReleaseClient() { return watch_.Release(transport_); }
    // An empty pointer counts as ended, which covers a SetUp that failed to create the
    // transporter.
    bool TearDown() { return transport_ ? watch_.Release(transport_) : true; }

private:
    boost::shared_ptr<LoopbackTransport> transport_;
    testsupport::TransporterWatch watch_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Loopback, TransportConformance, LoopbackHarness);

}  // namespace conformance
