// This is a public header file, it must only include public header files.
#pragma once

#include <orucore/Export.hpp>

#include <cstdint>
#include <string>

#ifndef GUID_DEFINED
#define GUID_DEFINED
// The platform's 128-bit id structure, as the component object model lays it out.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
} GUID;
#endif

namespace orucore {
namespace utility {

// A copyable 128-bit id. The all-zero value is Guid().
class ORUCORE_API Guid {
public:
    Guid();
    // Exactly 8-4-4-4-12 hex digits with hyphens, no braces, either case.
    // Throws std::invalid_argument on anything else, a null pointer included.
    explicit Guid(const char* text);
    explicit Guid(const GUID& platformGuid);

    // A new random (version 4) id; never Guid() and never the all-F value.
    static Guid CreateUnique();

    // Lower-case 8-4-4-4-12 text, which the text constructor accepts back.
    std::u16string AsString() const;
    GUID GetGUID() const;

    bool operator==(const Guid& other) const;
    bool operator!=(const Guid& other) const;
    // A strict total order over the 128 bits.
    bool operator<(const Guid& other) const;

    // Exactly 16 bytes, most significant first.
    friend ORUCORE_API void GuidToBytes(const Guid& guid, unsigned char* bytes);
    friend ORUCORE_API void GuidFromBytes(Guid& guid, const unsigned char* bytes);

private:
    uint64_t high_;
    uint64_t low_;
};

ORUCORE_API void GuidToBytes(const Guid& guid, unsigned char* bytes);
ORUCORE_API void GuidFromBytes(Guid& guid, const unsigned char* bytes);

}  // namespace utility
}  // namespace orucore
