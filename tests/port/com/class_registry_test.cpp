/*
 * Checks how CoCreateInstance finds a registered factory, which calls it refuses beforehand and
 * what it makes of a factory's result. ThingFactory supplies counted TestThing objects, and the
 * fixture initialises the apartment, revokes both class ids afterwards and verifies that no object
 * is left alive. Cases that need a different apartment state go through CreateOnThread. The
 * registry is shared by the whole process, so a registration left behind would reach the next
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "port/com/class_registry.h"

using korvane::com::RegisterClassFactory;
using korvane::com::RevokeClassFactory;

namespace {

inline constexpr IID IID_ITestThing = {0x22E1B43D, 0x3F06, 0x464B, {0x88, 0xE5, 0xB3, 0x22, 0x51, 0xF2, 0xFE, 0x74}};
inline constexpr CLSID kClsid = {0xC2A24994, 0x984A, 0x4D6B, {0x8C, 0x52, 0xB9, 0x0F, 0x9D, 0x6D, 0x20, 0x2D}};
inline constexpr CLSID kOtherClsid = {0x208D04A0, 0xACA8, 0x4AE6, {0x9B, 0x81, 0x60, 0x3B, 0x66, 0xBB, 0x55, 0x50}};

struct ITestThing : IUnknown {
    virtual int Value() = 0;

protected:
    // Not virtual and not public, so nobody can delete through the interface; an object goes away
    // by Release alone.
    ~ITestThing() = default;
};

// Raised in TestThing's constructor and lowered in its destructor, so any value but zero after a
// test means a leaked reference.
std::atomic<int> g_liveThings{0};

class TestThing final : public ITestThing {
public:
    explicit TestThing(int value) : m_value(value) { ++g_liveThings; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITestThing) {
            AddRef();
            *ppv = static_cast<ITestThing*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The result is kept in a local because the members are gone once the object has deleted
        // itself.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    int Value() override { return m_value; }
    ULONG Refs() const { return m_refs; }

private:
    ~TestThing() { --g_liveThings; }

    // Starts at one, the creation reference, which whoever calls new must drop.
    std::atomic<ULONG> m_refs{1};
    const int m_value;
};

// The usual factory: make the object, query it, drop the creation reference.
korvane::com::ClassFactory ThingFactory(int value, std::atomic<int>* calls = nullptr) {
    // The optional counter rises before anything can fail, so it counts calls of the factory
    // rather than objects made.
    return [value, calls](REFIID riid, void** ppv) {
        if (calls) ++*calls;
        auto* thing = new (std::nothrow) TestThing(value);
        if (thing == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = thing->QueryInterface(riid, ppv);
        // After a successful query the count goes from 2 back to 1, and that one is the caller's.
        // After a refused query it goes from 1 to 0 and the object is deleted here, so no failure
        // path needs its own cleanup.
        thing->Release();
        return hr;
    };
}

// Runs on a fresh thread, so the apartment is exactly as the case asks.
HRESULT CreateOnThread(bool initialise, REFCLSID clsid, IUnknown* outer, DWORD context, void** ppv) {
    // E_FAIL remains only if the thread did not store a result. The join comes before the return,
    // so hr and ppv may be written from the other thread.
    HRESULT hr = E_FAIL;
    std::thread([&] {
        if (initialise) CoInitialize(nullptr);
        hr = CoCreateInstance(clsid, outer, context, IID_ITestThing, ppv);
        if (initialise) CoUninitialize();
    }).join();
    return hr;
}

class ClassRegistry : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override {
        // The return values are ignored, since a test need not have registered either class.
        // Revoking comes before the check on live objects, so anything a factory still holds is
        // gone by then.
        RevokeClassFactory(kClsid);
        RevokeClassFactory(kOtherClsid);
        CoUninitialize();
        EXPECT_EQ(g_liveThings, 0) << "an object was not released";
    }
};

}  // namespace

TEST_F(ClassRegistry, CreatesThroughFactoryHandingOutExactlyOneReference) {
    RegisterClassFactory(kClsid, ThingFactory(7));
    void* pv = nullptr;
    // Other context bits may come along with the in-process one.
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER | 0x4, IID_ITestThing, &pv), S_OK);
    ASSERT_NE(pv, nullptr);
    auto* thing = static_cast<ITestThing*>(pv);
    EXPECT_EQ(thing->Value(), 7);
    // Creation reference and query reference must have come down to one; the Release below then
    // reaches zero and deletes the object.
    EXPECT_EQ(static_cast<TestThing*>(thing)->Refs(), 1u);
    EXPECT_EQ(thing->Release(), 0u);
}

TEST_F(ClassRegistry, RefusesBadCallsWithoutAskingTheFactory) {
    std::atomic<int> calls{0};
    RegisterClassFactory(kClsid, ThingFactory(1, &calls));
    // Serves only as the outer object to be refused. Its count is checked at the end, so even a
    // balanced test must leave it at 1 before the final Release.
    auto* outer = new TestThing(0);

    struct Case {
        const char* name;
        bool initialise;
        const CLSID* clsid;
        IUnknown* outer;
        DWORD context;
        HRESULT expected;
    };
    const Case cases[] = {
        {"apartment not initialised", false, &kClsid, nullptr, CLSCTX_INPROC_SERVER, CO_E_NOTINITIALIZED},
        {"aggregation", true, &kClsid, outer, CLSCTX_INPROC_SERVER, CLASS_E_NOAGGREGATION},
        {"no in-process context", true, &kClsid, nullptr, 0x4, REGDB_E_CLASSNOTREG},
        {"class not registered", true, &kOtherClsid, nullptr, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null starting value shows that the refusal itself cleared the out-pointer.
        int sentinel = 0;
        void* pv = &sentinel;
        EXPECT_EQ(CreateOnThread(c.initialise, *c.clsid, c.outer, c.context, &pv), c.expected);
        EXPECT_EQ(pv, nullptr);
    }
    // With no out-pointer there is nothing to clear, so this call stands outside the table. It
    // runs on the fixture's thread, where the apartment is initialised.
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, nullptr), E_POINTER);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(outer->Refs(), 1u) << "the outer object was touched";
    outer->Release();
}

// The registry must turn whatever a factory does into an HRESULT and a null pointer: exceptions
// become error codes, a pointer left beside a failure is dropped, and success without an object
// counts as an error.
TEST_F(ClassRegistry, PassesOnFactoryFailuresWithNullOutPointer) {
    struct Case {
        const char* name;
        korvane::com::ClassFactory factory;
        IID riid;
        HRESULT expected;
    };
    const IID unknownIid = {0xA7A4DD84, 0xD4CB, 0x461E, {0xBE, 0x24, 0xC9, 0x64, 0x33, 0x17, 0x06, 0x75}};
    const Case cases[] = {
        {"interface the object lacks", ThingFactory(1), unknownIid, E_NOINTERFACE},
        {"failure that leaves garbage",
         [](REFIID, void** ppv) {
             *ppv = reinterpret_cast<void*>(0x1);
             return E_FAIL;
         },
         IID_ITestThing, E_FAIL},
        {"out of memory thrown", [](REFIID, void**) -> HRESULT { throw std::bad_alloc(); }, IID_ITestThing,
         E_OUTOFMEMORY},
        {"other exception", [](REFIID, void**) -> HRESULT { throw std::runtime_error("boom"); }, IID_ITestThing,
         E_FAIL},
        {"success without an object", [](REFIID, void**) { return S_OK; }, IID_ITestThing, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each registration replaces the one of the previous case, so no revoke is needed between
        // them.
        RegisterClassFactory(kClsid, c.factory);
        int sentinel = 0;
        void* pv = &sentinel;
        EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, c.riid, &pv), c.expected);
        EXPECT_EQ(pv, nullptr);
    }
}

TEST_F(ClassRegistry, RegistrationReplacesAndRevocationRemoves) {
    // Returns the value of a freshly made object, or -1 when creation fails. The object is
    // released before the return, so the probe leaves nothing behind.
    auto valueOf = [](REFCLSID clsid) {
        void* pv = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, &pv))) return -1;
        auto* thing = static_cast<ITestThing*>(pv);
        int value = thing->Value();
        thing->Release();
        return value;
    };
    RegisterClassFactory(kClsid, ThingFactory(1));
    RegisterClassFactory(kOtherClsid, ThingFactory(2));
    RegisterClassFactory(kClsid, ThingFactory(3));
    // The second registration of the same class wins, 3 over 1, and the other class keeps its own
    // factory.
    EXPECT_EQ(valueOf(kClsid), 3);
    EXPECT_EQ(valueOf(kOtherClsid), 2);

    EXPECT_TRUE(RevokeClassFactory(kClsid));
    EXPECT_FALSE(RevokeClassFactory(kClsid));
    EXPECT_EQ(valueOf(kClsid), -1);
    EXPECT_EQ(valueOf(kOtherClsid), 2);

    // An empty factory unregisters rather than leaving a class that cannot be called.
    RegisterClassFactory(kOtherClsid, {});
    EXPECT_EQ(valueOf(kOtherClsid), -1);
    EXPECT_FALSE(RevokeClassFactory(kOtherClsid));
}

// Both would deadlock if the registry held its lock around the factory or around
// the destruction of a displaced one.
TEST_F(ClassRegistry, FactoryMayCallIntoTheRegistry) {
    // Heap state the factory reads after revoking itself: freed with the factory,
    // the read would be a use after free.
    const std::string name(64, 'x');
    RegisterClassFactory(kClsid, [name](REFIID riid, void** ppv) {
        // Removes the registration whose factory is running at this moment; the call must keep its
        // own hold on the factory until it returns.
        RevokeClassFactory(kClsid);
        RegisterClassFactory(kOtherClsid, ThingFactory(5));
        return name.size() == 64 ? ThingFactory(4)(riid, ppv) : E_FAIL;
    });
    void* pv = nullptr;
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, &pv), S_OK);
    static_cast<ITestThing*>(pv)->Release();
    // False because the factory already revoked itself during the call above.
    EXPECT_FALSE(RevokeClassFactory(kClsid));

    std::atomic<int> destroyed{0};
    // A shared_ptr built with a deleter runs it even for a null pointer. Copies of the factory
    // share this one owner, so the revoke happens once, when the last copy is destroyed.
    std::shared_ptr<void> revokesWhenGone(nullptr, [&destroyed](void*) {
        RevokeClassFactory(kOtherClsid);
        ++destroyed;
    });
    RegisterClassFactory(kClsid, [state = std::move(revokesWhenGone)](REFIID, void**) { return E_FAIL; });
    // Displaces the factory that owns the state, which triggers the deleter inside this call. The
    // class it revokes was registered by the first factory above, so there is a real entry to
    // remove.
    RegisterClassFactory(kClsid, ThingFactory(6));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(RevokeClassFactory(kOtherClsid)) << "the displaced factory's destructor did not run its revoke";
}
