// This is a public header file, it must only include public header files.
#pragma once

#include <orucore/Export.hpp>

#include <cstdint>
#include <string>

namespace orucore {
namespace utility {

// A small set of option bits.
template <typename T>
class Flags {
public:
    Flags() : value_(0) {}
    Flags(T value) : value_(value) {}  // NOLINT: implicit by design, Flags<unsigned short>(1)
    T Value() const { return value_; }
    bool Has(T bits) const { return (value_ & bits) == bits; }

private:
    T value_;
};

// Flags of StringToNumber.
enum StringToNumberFlags : unsigned short {
    StringToNumber_Decimal = 1  // plain decimal digits, optional leading '-'
};

// UTF-16 to UTF-8 bytes; unpaired surrogates become U+FFFD.
ORUCORE_API std::string UTF16to8(const std::u16string& text);
// Each byte of an ASCII text widened to one UTF-16 unit; a null pointer gives an empty text.
ORUCORE_API std::u16string AsciiToUTF16(const char* text);
// Decimal UTF-16 text of the value.
ORUCORE_API std::u16string NumberToString(unsigned long value);
// Reads a whole decimal text into out. Answers false, leaving out unchanged, when the text is
// not a number that fits in 32 signed bits (empty, trailing characters, out of range).
ORUCORE_API bool StringToNumber(int32_t& out, const std::u16string& text, Flags<unsigned short> flags);

}  // namespace utility
}  // namespace orucore
