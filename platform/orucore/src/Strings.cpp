/*
 * Converts UTF-16 text to UTF-8, widens ASCII to UTF-16, and turns decimal numbers into text and
 * back. The functions keep no state between calls. Malformed surrogates are replaced and the
 * conversion goes on, whereas a malformed number is refused as a whole.
 */
#include <orucore/Strings.hpp>

#include <cstddef>

namespace orucore {
namespace utility {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Picks one to four bytes by the size of cp: U+20AC falls in the three-byte range and gives E2 82
// AC. The caller must pass at most 0x10FFFF, the highest value a surrogate pair can form.
void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string UTF16to8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit)) {
            if (i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                AppendUtf8(cp, out);
                ++i;
            } else {
                // The following unit is not consumed, so a lone high surrogate before 'A' yields
                // U+FFFD and then 'A'.
                AppendUtf8(kReplacement, out);
            }
        } else if (IsLowSurrogate(unit)) {
            AppendUtf8(kReplacement, out);
        } else {
            AppendUtf8(unit, out);
        }
    }
    return out;
}

std::u16string AsciiToUTF16(const char* text) {
    std::u16string out;
    if (text == nullptr) return out;
    // Without the cast a signed char above 0x7F would be sign-extended: 0xE9 would become 0xFFE9
    // instead of 0x00E9.
    for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

std::u16string NumberToString(unsigned long value) {
    char16_t digits[32];
    std::size_t n = 0;
    // Digits come out lowest first and are reversed below. Testing at the end lets 0 produce one
    // digit.
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::u16string out;
    out.reserve(n);
    while (n > 0) out.push_back(digits[--n]);
    return out;
}

// Decimal is the only base there is; the flags are taken for the callers' sake and not consulted.
bool StringToNumber(int32_t& out, const std::u16string& text, Flags<unsigned short> /*flags*/) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == u'-';
    if (negative) i = 1;
    // Both an empty text and a lone '-' stop here.
    if (i == text.size()) return false;
    // Accumulate the magnitude in 64 bits so that -2147483648 fits before the sign is applied.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9') return false;
        magnitude = magnitude * 10 + (c - u'0');
        // Checking after each digit keeps magnitude far from 64-bit overflow however long the text
        // is. "2147483648" fails on its last digit, while "-2147483648" just reaches its limit.
        if (magnitude > limit) return false;
    }
    out = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace utility
}  // namespace orucore
