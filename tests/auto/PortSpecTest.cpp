// The port-spec readers, on their own: no transporter, no thread.

#include "PortSpec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orucore::utility::Guid;
namespace portspec = orutransport::portspec;

const char* const kService = "5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a69";
const char* const kServiceUpper = "5B1F9A3C-0D2E-4C6B-8A7F-1E2D3C4B5A69";
const char* const kNil = "00000000-0000-0000-0000-000000000000";
const char* const kAllF = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";

struct SpecCase {
    const char* spec;
    int32_t port;         // expected port
    const char* service;  // expected service text, or nullptr for none
};

void PrintTo(const SpecCase& c, std::ostream* os) { *os << '"' << c.spec << '"'; }

class PortSpecRead : public ::testing::TestWithParam<SpecCase> {};

TEST_P(PortSpecRead, GivesTheServiceOrElseThePort) {
    const SpecCase& c = GetParam();
    const portspec::Address address = portspec::Read(c.spec);
    EXPECT_EQ(address.port, c.port);
    if (c.service) {
        EXPECT_TRUE(address.service == Guid(c.service));
        EXPECT_FALSE(address.service == portspec::NoService());
    } else {
        EXPECT_TRUE(address.service == portspec::NoService());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortSpecRead,
    ::testing::Values(
        // Service texts, in both cases; a service spec is never also a port.
        SpecCase{kService, -1, kService}, SpecCase{kServiceUpper, -1, kService}, SpecCase{kNil, -1, kNil},
        // The all-F text names no service and is no number either.
        SpecCase{kAllF, -1, nullptr}, SpecCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", -1, nullptr},
        // Braces, a missing digit, a stray character: no service, and no port.
        SpecCase{"{5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a69}", -1, nullptr},
        SpecCase{"5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a6", -1, nullptr},
        SpecCase{"5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a6g", -1, nullptr},
        // Ports.
        SpecCase{"8080", 8080, nullptr}, SpecCase{"1", 1, nullptr}, SpecCase{"65535", 65535, nullptr},
        SpecCase{"0", 0, nullptr}, SpecCase{"00", 0, nullptr}, SpecCase{"007", 7, nullptr},
        // No number.
        SpecCase{"", -1, nullptr}, SpecCase{"abc", -1, nullptr}, SpecCase{"0abc", -1, nullptr},
        SpecCase{"80a", -1, nullptr}, SpecCase{"0x50", -1, nullptr},
        // Signs.
        SpecCase{"-1", -1, nullptr}, SpecCase{"-0", -1, nullptr}, SpecCase{"-5", -1, nullptr},
        SpecCase{"+80", -1, nullptr}, SpecCase{"-2147483648", -1, nullptr},
        // Spaces.
        SpecCase{" 80", -1, nullptr}, SpecCase{"80 ", -1, nullptr}, SpecCase{" ", -1, nullptr},
        // Out of range: no port rather than a wrapped one (70000 would be 4464, 65536 port 0).
        SpecCase{"65536", -1, nullptr}, SpecCase{"70000", -1, nullptr}, SpecCase{"2147483647", -1, nullptr},
        SpecCase{"2147483648", -1, nullptr}, SpecCase{"99999999999999999999", -1, nullptr},
        // The output form is no input form: neither half is read from it.
        SpecCase{"invalid-internal::8080", -1, nullptr},
        SpecCase{"5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a69::invalid-external", -1, nullptr},
        SpecCase{"5b1f9a3c-0d2e-4c6b-8a7f-1e2d3c4b5a69::8080", -1, nullptr}));

TEST(PortSpecCheckPort, KeepsEveryPortInRangeAndMakesTheRestNoPort) {
    EXPECT_EQ(portspec::CheckPort(0), 0);
    EXPECT_EQ(portspec::CheckPort(65535), 65535);
    EXPECT_EQ(portspec::CheckPort(-1), -1);
    EXPECT_EQ(portspec::CheckPort(65536), -1);
    EXPECT_EQ(portspec::CheckPort(70000), -1);
    EXPECT_EQ(portspec::CheckPort(-65536), -1);
    EXPECT_EQ(portspec::CheckPort(INT32_MIN), -1);
}

struct HostCase {
    const char* host;
    bool local;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

class PortSpecHostLocal : public ::testing::TestWithParam<HostCase> {};

TEST_P(PortSpecHostLocal, IsAnExactComparison) { EXPECT_EQ(portspec::IsHostLocal(GetParam().host), GetParam().local); }

INSTANTIATE_TEST_SUITE_P(Table, PortSpecHostLocal,
                         ::testing::Values(HostCase{"", true}, HostCase{"localhost", true}, HostCase{"127.0.0.1", true},
                                           HostCase{"LOCALHOST", false}, HostCase{"Localhost", false},
                                           HostCase{" localhost", false}, HostCase{"localhost ", false},
                                           HostCase{"127.0.0.2", false}, HostCase{"127.1", false},
                                           HostCase{"::1", false}, HostCase{"localhost.localdomain", false},
                                           HostCase{"example.org", false}));

}  // namespace
