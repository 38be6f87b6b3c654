/*
 * Reads a text spec as a service GUID or a port, and tests whether a host is local. Read tries the
 * service first and calls ParsePort only when there is none, so at most one half of an Address is
 * valid.
 */
#include "PortSpec.hpp"

#include <orucore/Strings.hpp>

namespace orutransport {
namespace portspec {

using orucore::utility::Guid;

const Guid& NoService() {
    // Built on the first call, so code that runs during static initialization can use it too.
    static const Guid value("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    return value;
}

Guid ParseService(const std::string& spec) {
    Guid result = NoService();
    try {
        result = Guid(spec.c_str());
    } catch (...) {
    }
    return result;
}

int32_t CheckPort(int32_t port) { return port >= 0 && port <= 65535 ? port : -1; }

int32_t ParsePort(const std::string& spec) {
    try {
        int32_t number = 0;
        const bool read = orucore::utility::StringToNumber(
            number, orucore::utility::AsciiToUTF16(spec.c_str()),
            orucore::utility::Flags<unsigned short>(orucore::utility::StringToNumber_Decimal));
        // 0 is the system's choice only for a real "0": not for a failed read, nor for "-0".
        if (number == 0) return read && spec[0] == '0' ? 0 : -1;
        // A number that was read may still be no port: 70000 becomes -1.
        return CheckPort(number);
    } catch (...) {
        return -1;
    }
}

Address Read(const std::string& spec) {
    Address address{-1, ParseService(spec)};
    if (address.service == NoService()) address.port = ParsePort(spec);
    return address;
}

bool IsHostLocal(const std::string& host) { return host.empty() || host == "localhost" || host == "127.0.0.1"; }

}  // namespace portspec
}  // namespace orutransport
