#pragma once

#include <orucore/Guid.hpp>

#include <cstdint>
#include <string>

namespace orutransport {
namespace portspec {

// The one text by which a host addresses an auto endpoint: a service text ("8-4-4-4-12" hex
// digits, either case) or a decimal port, never both. Pure functions: no state, no logging,
// no throwing; any thread.

// The value that stands for no service: the all-F GUID.
const orucore::utility::Guid& NoService();

// The service a spec names, or NoService() when it names none.
orucore::utility::Guid ParseService(const std::string& spec);
// The port a decimal spec names, 0..65535, or -1 when it is no port: not a number, a sign, a
// blank, or a value outside that range. "0" (and "00") is port 0, the system's choice.
int32_t ParsePort(const std::string& spec);
// A port value as the socket side takes it: itself when it lies in 0..65535, else -1.
int32_t CheckPort(int32_t port);

// Both readings of one spec: a service spec is never read as a port.
struct Address {
    int32_t port;
    orucore::utility::Guid service;
};
Address Read(const std::string& spec);

// True when COM may reach host: exactly "", "localhost" or "127.0.0.1", compared byte for byte.
bool IsHostLocal(const std::string& host);

}  // namespace portspec
}  // namespace orutransport
