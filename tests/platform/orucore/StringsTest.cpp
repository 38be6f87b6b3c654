/*
 * Checks the string conversions against tables of exact expected results. UTF-16 to UTF-8 covers
 * each encoded length and unpaired surrogates, while number parsing covers the int32_t limits and
 * malformed text. A parsing case also checks that rejected input leaves the output variable
 * untouched. The simpler conversions are tested directly and partly read back through UTF16to8.
 */
#include <orucore/Strings.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

using orucore::utility::AsciiToUTF16;
using orucore::utility::NumberToString;
using orucore::utility::StringToNumber;
using orucore::utility::UTF16to8;

namespace {

struct Utf16Case {
    // Names the case in test output and, with other characters replaced, in the test's own name,
    // so labels must stay distinct after that replacement.
    const char* label;
    std::u16string in;
    std::string out;
};

// gtest prints a parameter through this operator, so a failing case shows its label.
std::ostream& operator<<(std::ostream& os, const Utf16Case& c) { return os << c.label; }

class Utf16To8 : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16To8, Converts) { EXPECT_EQ(UTF16to8(GetParam().in), GetParam().out); }

// A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and the unit after it is
// still converted: D83D 'a' gives EF BF BD 'a'. Some expected strings are split before "a" because
// a hex escape would otherwise take that letter as another digit. The embedded-nul case passes
// lengths, since a plain literal would end at the nul.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16To8,
    ::testing::Values(Utf16Case{"empty", u"", ""},
                      Utf16Case{"ascii", u"Socket Transport", "Socket Transport"},
                      Utf16Case{"embedded nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      Utf16Case{"two bytes", u"\u00e9", "\xC3\xA9"},
                      Utf16Case{"three bytes", u"\u20ac", "\xE2\x82\xAC"},
                      Utf16Case{"last of the basic plane", u"\uffff", "\xEF\xBF\xBF"},
                      Utf16Case{"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      Utf16Case{"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                      Utf16Case{"lone high at the end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
                      Utf16Case{"lone low", std::u16string{0xDE00, u'a'}, "\xEF\xBF\xBD" "a"},
                      Utf16Case{"high then a letter", std::u16string{0xD83D, u'a'}, "\xEF\xBF\xBD" "a"},
                      Utf16Case{"pair reversed", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<Utf16Case>& param_info) {
        std::string name = param_info.param.label;
        // Test names may hold only letters, digits and underscores: "lone low" becomes "lone_low".
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(AsciiToUTF16, WidensEachByte) {
    EXPECT_EQ(AsciiToUTF16("Loopback 42"), u"Loopback 42");
    EXPECT_EQ(AsciiToUTF16(""), u"");
    // A null pointer counts as empty text.
    EXPECT_EQ(AsciiToUTF16(nullptr), u"");
    EXPECT_EQ(UTF16to8(AsciiToUTF16("2d0047eb-a6b7")), "2d0047eb-a6b7");
}

TEST(NumberToString, Decimal) {
    EXPECT_EQ(NumberToString(0), u"0");
    EXPECT_EQ(NumberToString(7), u"7");
    EXPECT_EQ(NumberToString(8080), u"8080");
    EXPECT_EQ(NumberToString(4294967295UL), u"4294967295");
    // The width of unsigned long differs between platforms, so the expected text is computed.
    EXPECT_EQ(UTF16to8(NumberToString(ULONG_MAX)), std::to_string(ULONG_MAX));
}

struct NumberCase {
    std::u16string text;
    bool ok;
    // Compared only when ok is true; rejected cases must keep the preset.
    int32_t value;
};

std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
    return os << '"' << UTF16to8(c.text) << '"' << (c.ok ? " -> " + std::to_string(c.value) : " rejected");
}

class StringToNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(StringToNumberTable, ReadsWholeDecimalTextOrLeavesOutAlone) {
    const NumberCase& c = GetParam();
    // No table entry expects 77, so a rejected text that still wrote a result would be noticed.
    const int32_t preset = 77;
    int32_t out = preset;
    EXPECT_EQ(StringToNumber(out, c.text, 1), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : preset);
}

// The limit applies to the value, not to the number of digits: leading zeros before 2147483647 are
// accepted, but 2147483648 is rejected. A minus sign is accepted and a plus sign is not. The last
// entry is a digit outside ASCII, which must be rejected too.
INSTANTIATE_TEST_SUITE_P(
    Texts, StringToNumberTable,
    ::testing::Values(NumberCase{u"0", true, 0}, NumberCase{u"8080", true, 8080}, NumberCase{u"-1", true, -1},
                      NumberCase{u"007", true, 7}, NumberCase{u"-0", true, 0},
                      NumberCase{u"2147483647", true, INT32_MAX}, NumberCase{u"-2147483648", true, INT32_MIN},
                      NumberCase{u"000000000000002147483647", true, INT32_MAX},
                      NumberCase{u"", false, 0}, NumberCase{u"-", false, 0}, NumberCase{u"+1", false, 0},
                      NumberCase{u" 1", false, 0}, NumberCase{u"1 ", false, 0}, NumberCase{u"12a", false, 0},
                      NumberCase{u"0x10", false, 0}, NumberCase{u"--1", false, 0},
                      NumberCase{u"2147483648", false, 0}, NumberCase{u"-2147483649", false, 0},
                      NumberCase{u"99999999999999999999999", false, 0},
                      NumberCase{u"2d0047eb-a6b7-44e3-b606-d840778ca5b0", false, 0},
                      NumberCase{u"\u0661", false, 0}),
    [](const ::testing::TestParamInfo<NumberCase>& param_info) { return "Case" + std::to_string(param_info.index); });

}  // namespace
