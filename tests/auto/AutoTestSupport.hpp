#pragma once

#include "Bytes.hpp"
#include "EventRecorder.hpp"
#include "TransportLog.hpp"
#include "TransporterWatch.hpp"
#include "WaitFor.hpp"

#include <orutransport/AutoTransport.hpp>
#include <orutransport/ComTransport.hpp>
#include <orutransport/SocketTransport.hpp>

#include <orucore/Strings.hpp>

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

#include <ostream>
#include <string>

namespace autotest {

using namespace orutransport;
using testsupport::Bytes;
using testsupport::Pattern;
using testsupport::Text;
using Recorder = testsupport::EventRecorder;

// Which transport carries a session, seen from its handle.
enum class Carrier { None, Com, Tcp };

inline const char* CarrierName(Carrier c) { return c == Carrier::Com ? "COM" : c == Carrier::Tcp ? "TCP" : "none"; }

inline void PrintTo(Carrier c, std::ostream* os) { *os << CarrierName(c); }

inline Carrier CarrierOf(const boost::shared_ptr<Session>& session) {
    if (!session) return Carrier::None;
    const boost::shared_ptr<Transporter> t = session->GetTransporter();
    if (boost::dynamic_pointer_cast<ComTransport>(t)) return Carrier::Com;
    if (boost::dynamic_pointer_cast<SocketTransport>(t)) return Carrier::Tcp;
    return Carrier::None;
}

inline std::string ServiceText(const Guid& service) { return orucore::utility::UTF16to8(service.AsString()); }

// Every test logs into the capture, so that log lines can be asserted and a failure shows them.
inline void InstallLog(AutoTransport& t) {
    testsupport::TransportLog::Clear();
    t.SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
}

// The two halves of an auto server's port spec.
struct SpecHalves {
    std::string internalHalf;
    std::string externalHalf;
};

inline SpecHalves Split(const std::string& spec) {
    const size_t at = spec.find("::");
    if (at == std::string::npos) return SpecHalves{spec, ""};
    return SpecHalves{spec.substr(0, at), spec.substr(at + 2)};
}

// A transporter per test, logging into the capture; the test ends only once it is destroyed.
class AutoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        t = AutoTransport::Create(2, 2);
        ASSERT_TRUE(t);
        InstallLog(*t);
        watch.Watch(t);
    }
    void TearDown() override {
        if (t) {
            EXPECT_TRUE(watch.Release(t)) << "the auto transporter was not destroyed";
        }
    }

    boost::shared_ptr<AutoTransport> t;
    testsupport::TransporterWatch watch;
};

}  // namespace autotest
