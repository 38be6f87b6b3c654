#pragma once

// Messages with contents that tell them apart, for checking that bytes arrive whole and in order.

#include <orutransport/Types.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// n bytes whose values depend on seed and position.
inline orutransport::MessageBuffer Pattern(std::size_t n, unsigned seed = 1) {
    orutransport::MessageBuffer b(new std::vector<unsigned char>(n));
    for (std::size_t i = 0; i < n; ++i) (*b)[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

inline orutransport::MessageBuffer Bytes(const std::string& text) {
    return orutransport::MessageBuffer(new std::vector<unsigned char>(text.begin(), text.end()));
}

inline std::string Text(const orutransport::MessageBuffer& m) {
    return m ? std::string(m->begin(), m->end()) : std::string("<null>");
}

}  // namespace testsupport
