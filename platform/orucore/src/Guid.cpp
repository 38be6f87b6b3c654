/*
 * Holds a 128-bit id as two 64-bit halves and converts it between text, 16 bytes and the platform
 * structure. The conversions share one order: the first hex digit of the text is the top four bits
 * of high_ and of byte 0. Parsing and formatting use the same hyphen positions, the binary forms
 * the same big-endian helpers, so a value survives a round trip through each form. New ids start
 * as random bytes and enter through GuidFromBytes.
 */
#include <orucore/Guid.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>
#include <stdexcept>

namespace orucore {
namespace utility {

namespace {

constexpr std::size_t kTextLength = 36;

bool IsHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t LoadBigEndian(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

void StoreBigEndian(uint64_t value, unsigned char* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// getrandom keeps no user-space state, so a forked child never repeats its parent's ids the way
// a per-thread engine copied by fork would. random_device is the fallback for kernels without it.
void FillRandom(unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at done. Another error ends it, and the fallback below fills just the bytes still
    // missing.
    while (done < count) {
        const ssize_t got = getrandom(bytes + done, count - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == count) return;
    std::random_device device;
    for (; done < count; ++done) bytes[done] = static_cast<unsigned char>(device() & 0xFF);
}

}  // namespace

Guid::Guid() : high_(0), low_(0) {}

Guid::Guid(const char* text) : high_(0), low_(0) {
    if (text == nullptr) throw std::invalid_argument("Guid: null text");
    uint64_t halves[2] = {0, 0};
    int digits = 0;
    std::size_t i = 0;
    // A break leaves i below 36, which the check after the loop turns into the exception. Stopping
    // at the terminator keeps a short text from being read past its end.
    for (; i < kTextLength; ++i) {
        const char c = text[i];
        if (c == '\0') break;
        if (IsHyphenPosition(i)) {
            if (c != '-') break;
            continue;
        }
        const int v = HexValue(c);
        if (v < 0) break;
        // 36 positions less 4 hyphens give 32 digits, so the index is 0 for digits 0 to 15 and 1
        // for 16 to 31.
        uint64_t& half = halves[digits / 16];
        half = (half << 4) | static_cast<uint64_t>(v);
        ++digits;
    }
    if (i != kTextLength || text[kTextLength] != '\0') {
        throw std::invalid_argument("Guid: text is not 8-4-4-4-12 hex digits");
    }
    high_ = halves[0];
    low_ = halves[1];
}

// Data1 0x00112233, Data2 0x4455 and Data3 0x6677 give high_ 0x0011223344556677. Shifting values
// keeps the result independent of the machine's byte order.
Guid::Guid(const orucom::GUID& platformGuid)
    : high_((static_cast<uint64_t>(platformGuid.Data1) << 32) |
            (static_cast<uint64_t>(platformGuid.Data2) << 16) | platformGuid.Data3),
      low_(LoadBigEndian(platformGuid.Data4)) {}

Guid Guid::CreateUnique() {
    unsigned char bytes[16];
    FillRandom(bytes, sizeof bytes);
    // Version 4 and the standard variant: these fixed bits also keep the id away from the
    // all-zero and all-F values.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // A random 0xFF becomes 0xBF here, so the fourth text group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    Guid guid;
    GuidFromBytes(guid, bytes);
    return guid;
}

std::u16string Guid::AsString() const {
    static const char16_t kDigits[] = u"0123456789abcdef";
    std::u16string text;
    text.reserve(kTextLength);
    int digit = 0;
    for (std::size_t i = 0; i < kTextLength; ++i) {
        if (IsHyphenPosition(i)) {
            text.push_back(u'-');
            continue;
        }
        const uint64_t half = digit < 16 ? high_ : low_;
        // Digit 0 needs shift 60 and digit 15 shift 0; digit 16 starts again at 60 in low_.
        const int shift = 60 - 4 * (digit % 16);
        text.push_back(kDigits[(half >> shift) & 0xF]);
        ++digit;
    }
    return text;
}

orucom::GUID Guid::GetGUID() const {
    orucom::GUID guid;
    guid.Data1 = static_cast<uint32_t>(high_ >> 32);
    guid.Data2 = static_cast<uint16_t>(high_ >> 16);
    guid.Data3 = static_cast<uint16_t>(high_);
    StoreBigEndian(low_, guid.Data4);
    return guid;
}

bool Guid::operator==(const Guid& other) const { return high_ == other.high_ && low_ == other.low_; }

bool Guid::operator!=(const Guid& other) const { return !(*this == other); }

// Both halves are unsigned, so this order agrees with comparing the bytes of GuidToBytes or the
// lower-case texts.
bool Guid::operator<(const Guid& other) const {
    return high_ < other.high_ || (high_ == other.high_ && low_ < other.low_);
}

void GuidToBytes(const Guid& guid, unsigned char* bytes) {
    StoreBigEndian(guid.high_, bytes);
    StoreBigEndian(guid.low_, bytes + 8);
}

void GuidFromBytes(Guid& guid, const unsigned char* bytes) {
    guid.high_ = LoadBigEndian(bytes);
    guid.low_ = LoadBigEndian(bytes + 8);
}

}  // namespace utility
}  // namespace orucore
