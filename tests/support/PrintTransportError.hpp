#pragma once

#include <orutransport/Types.hpp>

#include <ostream>

namespace orutransport {

// Result codes print by name in assertion messages. GoogleTest finds it by argument-dependent
// lookup, so it lives in the namespace of TransportError.
inline void PrintTo(TransportError error, std::ostream* os) { *os << TransportErrorName(error); }

}  // namespace orutransport
