// This is a public header file, it must only include public header files.
#pragma once

#include <orucore/Export.hpp>
#include <orucom/Types.hpp>

#include <cstdint>
#include <string>


namespace orucore {
namespace utility {

// A copyable 128-bit id. The all-zero value is Guid().
class ORUCORE_API Guid {
public:
    Guid();
    // Exactly 8-4-4-4-12 hex digits with hyphens, no braces, either case.
    // Throws std::invalid_argument on anything else, a null pointer included.
    explicit Guid(const char* text);
    // The same 128 bits as the platform structure; one text gives one GUID in every process.
    explicit Guid(const orucom::GUID& platformGuid);

    // A new random (version 4) id; never Guid() and never the all-F value.
    static Guid CreateUnique();

    // Lower-case 8-4-4-4-12 text, which the text constructor accepts back.
    std::u16string AsString() const;
    orucom::GUID GetGUID() const;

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
