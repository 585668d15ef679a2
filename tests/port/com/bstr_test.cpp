/*
 * Checks the BSTR functions against the layout callers rely on: a 32-bit byte count directly
 * before the characters and a terminator after them. Strings that must be freed are held in Bstr,
 * which calls SysFreeString when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "com.h"

namespace {

struct BstrFree {
    void operator()(OLECHAR* s) const { SysFreeString(s); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// Reads the four bytes in front of the text; memcpy avoids any assumption about alignment. The
// string must not be null.
std::uint32_t BytePrefix(BSTR s) {
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(s) - sizeof bytes, sizeof bytes);
    return bytes;
}

}  // namespace

TEST(Bstr, CopiesTextBehindAByteCountPrefix) {
    const OLECHAR text[] = L"sip:한국@example.org";
    Bstr s(SysAllocString(text));
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s.get(), text);
    const UINT length = static_cast<UINT>(std::wcslen(text));
    EXPECT_EQ(SysStringLen(s.get()), length);
    EXPECT_EQ(BytePrefix(s.get()), length * sizeof(OLECHAR));
    EXPECT_EQ(std::wstring(s.get()), text);

    Bstr empty(SysAllocString(L""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(BytePrefix(empty.get()), 0u);
    EXPECT_EQ(empty.get()[0], L'\0');
}

TEST(Bstr, LengthCountsEmbeddedZeros) {
    const OLECHAR text[] = {L'a', L'\0', L'b', L'c'};
    Bstr s(SysAllocStringLen(text, 4));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s.get()), 4u);
    EXPECT_EQ(BytePrefix(s.get()), 4 * sizeof(OLECHAR));
    // The length is passed explicitly, because building from the pointer alone would stop at the
    // zero after the first character.
    EXPECT_EQ(std::wstring(s.get(), 4), std::wstring(text, 4));
    EXPECT_EQ(s.get()[4], L'\0') << "not terminated";

    // Only the first n characters are taken.
    Bstr prefix(SysAllocStringLen(L"abcdef", 2));
    EXPECT_EQ(std::wstring(prefix.get()), L"ab");
}

TEST(Bstr, WithoutSourceAllocatesZeroedCharacters) {
    Bstr s(SysAllocStringLen(nullptr, 5));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s.get()), 5u);
    // The bound is inclusive: index 5 is the terminator behind the five characters.
    for (UINT i = 0; i <= 5; ++i) EXPECT_EQ(s.get()[i], L'\0') << "at " << i;
}

TEST(Bstr, NullHandlesAreHarmless) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, RefusesLengthsWhoseByteCountOverflowsThePrefix) {
    const OLECHAR one[] = L"x";
    // The source is never read: a broken guard would copy far past it.
    EXPECT_EQ(SysAllocStringLen(one, UINT32_MAX), nullptr);
    // With four-byte characters this is 0x40000000 of them, whose byte count is exactly 2^32 and
    // would wrap to 0 in the prefix.
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX / sizeof(OLECHAR) + 1), nullptr);
}
