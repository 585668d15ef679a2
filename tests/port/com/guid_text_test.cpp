/*
 * Checks that StringFromIID writes a GUID as braced upper-case hexadecimal text, zero-padded, and
 * that it answers E_INVALIDARG when it gets no place to store the pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "tapi.h"

TEST(StringFromIID, GivesBracedUpperCaseTextInTaskMemory) {
    struct Case {
        GUID id;
        const wchar_t* text;
    };
    const Case cases[] = {
        {CLSID_TAPI, L"{21D6D48E-A88B-11D0-83DD-00AA003CCABD}"},
        {CLSID_VideoWindowTerm, L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}"},
        // Every field zero-padded to its width.
        {{0x1, 0x2, 0x3, {0x0, 0x4, 0x0, 0x0, 0x0, 0x0, 0x0, 0x5}}, L"{00000001-0002-0003-0004-000000000005}"},
    };
    for (const Case& c : cases) {
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromIID(c.id, &text), S_OK);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text), c.text);
        // The text is the caller's to free, with the allocator that StringFromIID took it from.
        CoTaskMemFree(text);
    }
}

TEST(StringFromIID, RefusesNullOutPointer) { EXPECT_EQ(StringFromIID(CLSID_TAPI, nullptr), E_INVALIDARG); }
