#pragma once

#include <orutransport/GenericTransporter.hpp>
#include <orutransport/Types.hpp>

#include <orucom/Types.hpp>

#include <orucore/Guid.hpp>
#include <orucore/Strings.hpp>

#include <cstdint>
#include <string>

namespace orutransport {
namespace comlog {

// An object's address as the log lines print it ("%x").
inline unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

// Texts that cost work to make are made only for a logger that prints.
inline bool Enabled(Logger logger) { return logger != nullptr && logger != &GenericTransporter::nullLogger; }

inline std::string GuidText(const orucom::GUID& guid) {
    return orucore::utility::UTF16to8(orucore::utility::Guid(guid).AsString());
}

}  // namespace comlog
}  // namespace orutransport
