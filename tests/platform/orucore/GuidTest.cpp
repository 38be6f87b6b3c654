/*
 * Checks Guid through round trips: text to Guid and back, Guid to 16 bytes and back, and Guid to
 * the platform struct and back. The text cases run as two parameter tables, one of accepted
 * spellings and one of rejected ones. The layout tests then pin where each digit lands, the order
 * test compares a sorted list pair by pair, and the last test creates ids on several threads and
 * inspects the merged set.
 */
#include <orucore/Guid.hpp>
#include <orucore/Strings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using orucore::utility::Guid;
using orucore::utility::GuidFromBytes;
using orucore::utility::GuidToBytes;
using orucore::utility::UTF16to8;

namespace {

// The largest value: it closes the ascending list in the order test, and random creation must not
// return it.
const char kAllF[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// AsString gives UTF-16, so it is converted to a byte string that can be compared with literals
// and passed back to the const char* constructor.
std::string Text(const Guid& guid) { return UTF16to8(guid.AsString()); }

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class GuidValidText : public ::testing::TestWithParam<const char*> {};

TEST_P(GuidValidText, ParsesAndReadsBackInLowerCase) {
    const Guid guid(GetParam());
    // Only the expected text is lowered, so "2d0047EB-a6B7-..." must read back as
    // "2d0047eb-a6b7-..." whatever case went in.
    EXPECT_EQ(Text(guid), Lower(GetParam()));
    EXPECT_EQ(Guid(Text(guid).c_str()), guid);
}

INSTANTIATE_TEST_SUITE_P(Texts, GuidValidText,
                         ::testing::Values("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b0",
                                           "2D0047EB-A6B7-44E3-B606-D840778CA5B0",
                                           "2d0047EB-a6B7-44e3-B606-d840778CA5b0",
                                           "00000000-0000-0000-0000-000000000000",
                                           "01234567-89ab-cdef-0123-456789ABCDEF"));

class GuidInvalidText : public ::testing::TestWithParam<const char*> {};

// The braces matter: as a statement, Guid(GetParam()); would declare a function named GetParam and
// construct nothing, so no exception could be seen.
TEST_P(GuidInvalidText, Throws) { EXPECT_THROW(Guid{GetParam()}, std::invalid_argument); }

INSTANTIATE_TEST_SUITE_P(Texts, GuidInvalidText,
                         ::testing::Values("",                                        // empty
                                           "8080",                                    // a port
                                           "{2d0047eb-a6b7-44e3-b606-d840778ca5b0}",  // braces
                                           " 2d0047eb-a6b7-44e3-b606-d840778ca5b0",   // leading space
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b0 ",   // trailing space
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b00",   // one digit too many
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b",     // one digit short
                                           "2d0047eba6b744e3b606d840778ca5b0",        // no hyphens
                                           "2d0047e-ba6b7-44e3-b606-d840778ca5b0",    // hyphen moved
                                           "2d0047eb_a6b7_44e3_b606_d840778ca5b0",    // wrong separator
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5bg",    // not hex
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b-",    // hyphen for a digit
                                           "------------------------------------",    // hyphens only
                                           "2d0047eb-a6b7-44e3-b606-d840778ca5b0-2d0047eb"));

// The cast gives the null pointer the type const char*, so the text constructor is the one under
// test.
TEST(GuidText, NullPointerThrows) { EXPECT_THROW(Guid{static_cast<const char*>(nullptr)}, std::invalid_argument); }

TEST(GuidLayout, TextBytesAndPlatformStructAgree) {
    const Guid guid("00112233-4455-6677-8899-aabbccddeeff");

    unsigned char bytes[16];
    GuidToBytes(guid, bytes);
    // Bytes follow the order of the text: byte 1 is 0x11, byte 10 is 0xaa and byte 15 is 0xff. A
    // swap inside any of the first three groups would show here.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0x11 * i) << "byte " << i;

    // The struct holds the first three groups as numbers, so 00112233 is the value 0x00112233 on
    // any host byte order. The last eight bytes stay a plain array, from 0x88 up to 0x88 + 0x77 =
    // 0xff.
    const orucom::GUID platform = guid.GetGUID();
    EXPECT_EQ(platform.Data1, 0x00112233u);
    EXPECT_EQ(platform.Data2, 0x4455u);
    EXPECT_EQ(platform.Data3, 0x6677u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(platform.Data4[i], 0x88 + 0x11 * i) << "Data4[" << i << "]";

    EXPECT_EQ(Guid(platform), guid);
}

TEST(GuidLayout, BytesRoundTrip) {
    unsigned char in[16];
    // Runs from 0xF0 down to 0x87, so the 16 bytes all differ and all have the top bit set; a
    // misplaced or sign-extended byte cannot go unnoticed.
    for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(0xF0 - 7 * i);
    Guid guid;
    GuidFromBytes(guid, in);
    unsigned char out[16] = {};
    GuidToBytes(guid, out);
    EXPECT_TRUE(std::equal(in, in + 16, out));

    Guid again;
    GuidFromBytes(again, out);
    EXPECT_EQ(again, guid);
    EXPECT_EQ(Guid(guid.GetGUID()), guid);
}

TEST(GuidOrder, StrictTotalOrderFollowsTheText) {
    // Ascending; neighbours differ in the first digit, the last digit, and either side of the
    // boundary between the two 64-bit halves.
    const std::vector<Guid> ascending = {
        Guid(),
        Guid("00000000-0000-0000-0000-000000000001"),
        Guid("00000000-0000-0000-8000-000000000000"),
        Guid("00000000-0000-0001-0000-000000000000"),
        Guid("7fffffff-ffff-ffff-ffff-ffffffffffff"),
        Guid("80000000-0000-0000-0000-000000000000"),
        Guid(kAllF),
    };
    // Checks every pair in both directions, 21 pairs for seven values. The entries with a leading
    // 8 in either half need an unsigned comparison: read as signed, 0x8000000000000000 would be
    // negative and sort before 1.
    for (size_t i = 0; i < ascending.size(); ++i) {
        EXPECT_FALSE(ascending[i] < ascending[i]) << i;
        EXPECT_TRUE(ascending[i] == ascending[i]) << i;
        for (size_t j = i + 1; j < ascending.size(); ++j) {
            EXPECT_TRUE(ascending[i] < ascending[j]) << i << " < " << j;
            EXPECT_FALSE(ascending[j] < ascending[i]) << j << " < " << i;
            EXPECT_TRUE(ascending[i] != ascending[j]) << i << " != " << j;
            EXPECT_FALSE(ascending[i] == ascending[j]) << i << " == " << j;
        }
    }
    // Letter case belongs to the text alone and does not reach the stored value.
    EXPECT_EQ(Guid("ABCDEF01-2345-6789-ABCD-EF0123456789"), Guid("abcdef01-2345-6789-abcd-ef0123456789"));
}

TEST(GuidCreateUnique, RandomVersion4IdsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::mutex mutex;
    std::set<Guid> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread collects its ids locally and takes the lock once at the end. Locking
            // around each creation would keep the threads from running CreateUnique at the same
            // time.
            std::vector<Guid> mine;
            for (int i = 0; i < kPerThread; ++i) mine.push_back(Guid::CreateUnique());
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    // After the joins no thread writes to the set, so the reads below need no lock.
    for (std::thread& thread : threads) thread.join();
    // A set drops duplicates, so one repeated id among the 8000 would leave 7999.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));

    EXPECT_EQ(seen.count(Guid()), 0u);
    EXPECT_EQ(seen.count(Guid(kAllF)), 0u);
    for (const Guid& guid : seen) {
        unsigned char bytes[16];
        GuidToBytes(guid, bytes);
        // The upper half of byte 6 is the version, 4 for random ids. The top two bits of byte 8
        // are the variant, binary 10, so that byte lies between 0x80 and 0xBF.
        ASSERT_EQ(bytes[6] >> 4, 4) << Text(guid);
        ASSERT_EQ(bytes[8] >> 6, 2) << Text(guid);
        ASSERT_EQ(Guid(Text(guid).c_str()), guid);
    }
}

}  // namespace
