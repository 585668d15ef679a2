// The port's reference counting: ComObject's interface lookup and lifetime, ComPtr's
// reassignment, and the out-parameter helpers through which objects hand back
// interfaces, values and strings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "port/com/com_object.h"

using korvane::com::ComObject;
using korvane::com::ComPtr;
using korvane::com::CopyOut;
using korvane::com::CopyOutString;
using korvane::com::WriteOut;

namespace {

inline constexpr IID IID_ILeft = {0x5B0C3E1A, 0x7D2F, 0x4E61, {0x9A, 0x3B, 0x11, 0x6C, 0xD4, 0x80, 0x2E, 0x57}};
inline constexpr IID IID_IRight = {0xC84F2A96, 0x1E5D, 0x4B07, {0xB2, 0x6E, 0x73, 0x05, 0x9F, 0xA1, 0xC8, 0x3D}};
inline constexpr IID IID_INobody = {0x0E6D91F4, 0xA2C8, 0x4F3B, {0x85, 0x17, 0xD9, 0x4E, 0x2B, 0x60, 0x7A, 0xC1}};

struct ILeft : IUnknown {
protected:
    ~ILeft() = default;
};

// Second base: its pointer differs from the object's IUnknown, so a lookup or hand-out
// that wrote the wrong base shows.
struct IRight : IUnknown {
protected:
    ~IRight() = default;
};

// Number of Pair objects alive. A plain int is enough because these tests use one thread.
int g_live = 0;

class Pair final : public ComObject<Pair, ILeft, IRight> {
public:
    static Pair* Create() { return new Pair(); }
    // Returns the bare pointer for an interface and takes no reference; counting is left to
    // ComObject's QueryInterface. IUnknown is not listed here, yet the lookup test expects it to
    // be answered with the ILeft base.
    void* Interface(REFIID riid) {
        if (riid == IID_ILeft) return static_cast<ILeft*>(this);
        if (riid == IID_IRight) return static_cast<IRight*>(this);
        return nullptr;
    }
    // Runs inside the destructor, after g_live has dropped, so a test can look at its surroundings
    // at the moment the object dies.
    std::function<void()> onDestroy;

private:
    Pair() { ++g_live; }
    ~Pair() {
        --g_live;
        if (onDestroy) onDestroy();
    }
    // Lets the base reach the private destructor, so that the last Release can delete the object
    // while outside code cannot.
    friend class ComObject<Pair, ILeft, IRight>;
};

// Reads the count through the public interface: one up, one down, and Release reports what is
// left. The caller must hold a reference, or the Release would delete the object.
ULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

TEST(ComObjectTest, EachInterfaceComesWithItsOwnPointerAndOneReferenceAndTheLastReleaseDeletes) {
    Pair* pair = Pair::Create();
    struct Case {
        const IID* iid;
        void* expected;
    } cases[] = {
        {&IID_IUnknown, static_cast<ILeft*>(pair)},
        {&IID_ILeft, static_cast<ILeft*>(pair)},
        {&IID_IRight, static_cast<IRight*>(pair)},
        {&IID_INobody, nullptr},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value that is never dereferenced, so a refused lookup must be seen
        // to write null.
        void* got = reinterpret_cast<void*>(1);
        HRESULT hr = pair->QueryInterface(*c.iid, &got);
        EXPECT_EQ(got, c.expected);
        if (c.expected == nullptr) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            // A refused lookup must leave the creation reference alone.
            EXPECT_EQ(Refs(static_cast<ILeft*>(pair)), 1u);
        } else {
            EXPECT_EQ(hr, S_OK);
            // Gives back the reference from the query, 2 to 1, so each case starts from the same
            // count.
            EXPECT_EQ(static_cast<IUnknown*>(static_cast<ILeft*>(pair))->Release(), 1u);
        }
    }
    EXPECT_EQ(pair->QueryInterface(IID_ILeft, nullptr), E_POINTER);
    EXPECT_EQ(g_live, 1);
    static_cast<IRight*>(pair)->Release();  // through another interface: the same count
    EXPECT_EQ(g_live, 0);
}

TEST(ComObjectTest, AReassignedPointerReleasesTheOldObjectOnlyOnceTheNewOneIsHeld) {
    ComPtr<Pair> holder = ComPtr<Pair>::Adopt(Pair::Create());
    Pair* replacement = Pair::Create();
    Pair* seen = nullptr;
    // Records what the holder points at while the old object is being destroyed. The replacement
    // gets no hook, so emptying the holder later does not overwrite seen.
    holder->onDestroy = [&] { seen = holder.get(); };
    // Were the old object released first, the hook would still find the old pointer, or null, in
    // the holder.
    holder = ComPtr<Pair>::Adopt(replacement);
    EXPECT_EQ(seen, replacement);
    EXPECT_EQ(g_live, 1);
    holder = {};
    EXPECT_EQ(g_live, 0);
}

TEST(CopyOutTest, WritesTheAskedInterfaceWithOneReferenceOrFailsWithoutTouchingTheCount) {
    struct Case {
        std::string name;
        bool outPointer;
        bool object;
        HRESULT hr;
        // One means only the holder's reference is left; a successful copy adds the caller's and
        // makes it 2. Rows without an object do not use this number.
        ULONG refsAfter;  // of the test's object, when there is one
    } cases[] = {
        {"object", true, true, S_OK, 2},
        {"no out-pointer", false, true, E_POINTER, 1},
        {"no object", true, false, E_FAIL, 1},
        {"neither", false, false, E_POINTER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways of passing the source must agree, including an empty ComPtr and a null
        // pointer.
        for (bool throughComPtr : {false, true}) {
            SCOPED_TRACE(throughComPtr ? "from a ComPtr" : "from a pointer");
            ComPtr<Pair> held = c.object ? ComPtr<Pair>::Adopt(Pair::Create()) : ComPtr<Pair>();
            IRight* out = reinterpret_cast<IRight*>(1);
            IRight** target = c.outPointer ? &out : nullptr;
            HRESULT hr = throughComPtr ? CopyOut(held, target) : CopyOut(held.get(), target);
            EXPECT_EQ(hr, c.hr);
            if (c.outPointer) {
                // The conversion to IRight changes the address, so an ILeft pointer written by
                // mistake would not compare equal.
                EXPECT_EQ(out, c.object ? static_cast<IRight*>(held.get()) : nullptr);
            }
            if (c.object) {
                EXPECT_EQ(Refs(static_cast<ILeft*>(held.get())), c.refsAfter);
                // Returns the copied reference; the holder drops the last one at the end of each
                // round, which the final g_live check relies on.
                if (SUCCEEDED(hr)) out->Release();
            }
        }
    }
    EXPECT_EQ(g_live, 0);
}

TEST(WriteOutTest, PlainValuesAndStringsAreWrittenOnlyThroughAnOutParameter) {
    LONG value = 0;
    EXPECT_EQ(WriteOut(&value, 7), S_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(WriteOut<LONG>(nullptr, 7), E_POINTER);

    EXPECT_EQ(CopyOutString(L"x", nullptr), E_POINTER);
    // The empty text matters as much as the other: it must yield an allocated string of length 0,
    // not a null BSTR.
    for (const std::wstring& text : {std::wstring(L"sip:alice@127.0.0.1:5060"), std::wstring()}) {
        BSTR out = nullptr;
        ASSERT_EQ(CopyOutString(text, &out), S_OK);
        ASSERT_NE(out, nullptr);
        // The stored length is used rather than the terminator, so a wrong length shows even if
        // the characters are right.
        EXPECT_EQ(std::wstring(out, SysStringLen(out)), text);
        EXPECT_EQ(out[text.size()], L'\0');
        SysFreeString(out);
    }
}

}  // namespace
