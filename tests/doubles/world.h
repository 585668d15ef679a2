// The scriptable telephony double: a World owns every fake object of one test,
// records every call made on them in order, lets any operation be scripted to
// fail or return a chosen code, and checks reference counts back to baseline.
//
// Fake objects never hold COM references on one another (the World owns them
// all), so an object's count is exactly the number of references that the code
// under test holds. Connection points are the exception: they keep one
// reference on each advised sink, as the contract requires.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "com.h"

namespace tapi_double {

class FakeObject;
class FakeTapi;
class FakeAddress;
class FakeCall;
class FakeStream;
class FakeTerminal;
class FakeCallNotificationEvent;
class FakeCallStateEvent;
class FakeCallMediaEvent;

// What a scripted operation does instead of its normal work. A getter that
// does not "write" leaves its out-value untouched; an interface query that does
// not write hands out null, whatever it returns.
struct Outcome {
    HRESULT hr = S_OK;
    bool writes = true;
    bool Failed() const { return FAILED(hr); }
};

struct CallRecord {
    std::string object;
    std::string op;
    std::string args;
    std::string Text() const { return object + "." + op + "(" + args + ")"; }
};

// Name of a known interface id, for the journal ("ITStream"); "?" otherwise.
std::string IidName(REFIID riid);
std::string Narrow(const wchar_t* text);
std::string HexHr(HRESULT hr);

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The World of the running test; null when none exists.
    static World* Current();

    FakeTapi* NewTapi(const std::string& name);
    FakeAddress* NewAddress(const std::string& name, LONG addressTypes, LONG mediaTypes);
    FakeCall* NewCall(const std::string& name, FakeAddress* address = nullptr);
    FakeStream* NewStream(const std::string& name, LONG mediaType, LONG direction);
    FakeTerminal* NewTerminal(const std::string& name, LONG mediaType, LONG direction,
                              bool videoWindow = false);
    FakeCallNotificationEvent* NewCallNotification(const std::string& name, FakeCall* call,
                                                   LONG event = 0 /* CNE_OWNER */);
    FakeCallStateEvent* NewCallState(const std::string& name, FakeCall* call, LONG state,
                                     LONG cause = 0 /* CEC_NONE */);
    FakeCallMediaEvent* NewCallMedia(const std::string& name, LONG event, FakeStream* stream,
                                     FakeCall* call = nullptr);

    // Takes ownership of an object made by the double itself (enumerators, windows).
    template <class T>
    T* Own(std::unique_ptr<T> object) {
        T* raw = object.get();
        std::lock_guard lock(mutex_);
        objects_.push_back(std::move(object));
        return raw;
    }

    // CoCreateInstance(CLSID_TAPI) hands out queued TAPI objects first, then
    // makes new ones named tapi1, tapi2, ...
    void InstallTapiClass();
    void QueueTapi(FakeTapi* tapi);
    std::vector<FakeTapi*> CreatedTapis() const;

    // Scripts, by object name and operation name. Interface queries are named
    // "QI:<interface>" (say "QI:ITStreamControl"); the COM runtime calls that
    // tests can fail are on object "COM" (CoInitialize, CoCreateInstance,
    // StringFromIID, SysAllocString). nth = 0 applies to every call, nth = k
    // only to the k-th call of that operation on objects of that name.
    void Fail(const std::string& object, const std::string& op, HRESULT hr, int nth = 0);
    void Return(const std::string& object, const std::string& op, HRESULT hr, bool writes,
                int nth = 0);

    // Records the call and answers how it goes (used by the fakes).
    // scriptKey names the script when it differs from op (interface queries).
    Outcome Enter(const std::string& object, const std::string& op, const std::string& args,
                  const std::string& scriptKey = {});
    std::vector<CallRecord> Calls() const;
    // "object.op(args)" for every call, optionally only those whose text
    // starts with one of the prefixes.
    std::vector<std::string> Trace(const std::vector<std::string>& prefixes = {}) const;
    int CountCalls(const std::string& object, const std::string& op) const;
    void ClearJournal();

    // The name of the fake behind an interface pointer, "null", or "foreign".
    std::string NameOf(const void* anyInterface) const;
    std::string NameOf(IUnknown* anyInterface) const;

    // Baseline: every object back to its expected count (0 unless set),
    // nothing released below zero, no BSTR or task memory outstanding.
    void ExpectRefs(const FakeObject* object, LONG refs);
    ::testing::AssertionResult AtBaseline() const;
    void NoteViolation(const std::string& what);

    // Tracking of strings and task memory handed out through the COM runtime.
    void TrackBstr(BSTR s);
    bool ForgetBstr(BSTR s);
    void TrackTaskMem(void* p);
    bool ForgetTaskMem(void* p);

private:
    struct Script {
        std::string object, op;
        Outcome outcome;
        int nth;
    };

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FakeObject>> objects_;
    std::map<const FakeObject*, LONG> expected_;
    std::vector<Script> scripts_;
    std::map<std::pair<std::string, std::string>, int> counters_;
    std::vector<CallRecord> journal_;
    std::vector<std::string> violations_;
    std::set<BSTR> liveBstrs_;
    std::set<void*> liveTaskMem_;
    std::vector<FakeTapi*> tapiQueue_;
    std::vector<FakeTapi*> createdTapis_;
    bool tapiClassInstalled_ = false;
};

// Base of every fake: a live reference count that never frees (the World
// does), the journal hook, and interface lookup with scriptable queries.
class FakeObject {
public:
    FakeObject(World& world, std::string name);
    virtual ~FakeObject() = default;
    FakeObject(const FakeObject&) = delete;
    FakeObject& operator=(const FakeObject&) = delete;

    const std::string& name() const { return name_; }
    LONG refs() const { return refs_.load(); }

protected:
    struct Entry {
        const IID* iid;
        void* pointer;
    };
    ULONG DoAddRef();
    ULONG DoRelease();
    HRESULT DoQueryInterface(REFIID riid, void** ppv, std::initializer_list<Entry> entries);
    Outcome Enter(const char* op, const std::string& args = {});
    World& world() const { return world_; }

    // A getter's call as the script has it: its result, with value written only when
    // the script lets the getter write.
    template <class T, class V>
    HRESULT Get(const char* op, T* out, const V& value) {
        Outcome o = Enter(op);
        if (o.writes) *out = static_cast<T>(value);
        return o.hr;
    }
    // Likewise for an interface: the object is handed out with a reference of its own.
    template <class I>
    HRESULT GetInterface(const char* op, I** out, std::type_identity_t<I>* object) {
        Outcome o = Enter(op);
        if (o.writes) {
            if (object) object->AddRef();
            *out = object;
        }
        return o.hr;
    }
    // A setter's call: the field takes value only when the script lets it write.
    template <class T, class V>
    HRESULT Put(const char* op, const std::string& args, T& field, const V& value) {
        Outcome o = Enter(op, args);
        if (o.writes) field = value;
        return o.hr;
    }

private:
    World& world_;
    std::string name_;
    std::atomic<LONG> refs_{0};
};

}  // namespace tapi_double
