/*
 * Owns the fakes of one test and keeps the shared record of what is done to them. A fake's method
 * calls Enter, which journals the call, counts it and returns the scripted outcome for the fake to
 * follow. Reference counts live in FakeObject, where reaching zero deletes nothing; the World
 * keeps its objects until its own destructor. AtBaseline then compares the counts with what the
 * test expects and adds violations, unfreed strings and unfreed memory blocks.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "fakes.h"
#include "port/com/class_registry.h"
#include "tapi.h"
#include "video_window.h"

namespace tapi_double {

namespace {
std::atomic<World*> g_current{nullptr};
}

std::string IidName(REFIID riid) {
    // These names are part of the script keys, because DoQueryInterface builds "QI:" plus the
    // name. Changing one silently disables scripts that use it. Unlisted ids all become "?" and so
    // share one key and one counter per object.
    static const std::pair<const IID*, const char*> kNames[] = {
        {&IID_IUnknown, "IUnknown"},
        {&IID_IDispatch, "IDispatch"},
        {&IID_IConnectionPointContainer, "IConnectionPointContainer"},
        {&IID_IConnectionPoint, "IConnectionPoint"},
        {&IID_ITTAPI, "ITTAPI"},
        {&IID_ITAddress, "ITAddress"},
        {&IID_ITAddressCapabilities, "ITAddressCapabilities"},
        {&IID_ITMediaSupport, "ITMediaSupport"},
        {&IID_ITTerminalSupport, "ITTerminalSupport"},
        {&IID_ITBasicCallControl, "ITBasicCallControl"},
        {&IID_ITCallInfo, "ITCallInfo"},
        {&IID_ITStreamControl, "ITStreamControl"},
        {&IID_ITStream, "ITStream"},
        {&IID_ITTerminal, "ITTerminal"},
        {&IID_IEnumAddress, "IEnumAddress"},
        {&IID_IEnumStream, "IEnumStream"},
        {&IID_IEnumTerminal, "IEnumTerminal"},
        {&IID_ITCallNotificationEvent, "ITCallNotificationEvent"},
        {&IID_ITCallStateEvent, "ITCallStateEvent"},
        {&IID_ITCallMediaEvent, "ITCallMediaEvent"},
        {&IID_ITTAPIEventNotification, "ITTAPIEventNotification"},
        {&IID_IVideoWindow, "IVideoWindow"},
    };
    for (const auto& [iid, name] : kNames)
        if (IsEqualIID(*iid, riid)) return name;
    return "?";
}

std::string Narrow(const wchar_t* text) {
    if (!text) return "<null>";
    std::string out;
    for (; *text; ++text) {
        if (*text < 0x80) {
            out += static_cast<char>(*text);
        } else {
            char buf[16];
            // Keeps traces in plain ASCII: an e with an acute accent, 0xE9, comes out as a
            // backslash followed by u00E9.
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(*text));
            out += buf;
        }
    }
    return out;
}

std::string HexHr(HRESULT hr) {
    char buf[16];
    // The cast prints the bit pattern of a negative HRESULT, so E_POINTER reads 0x80004003. Ten
    // characters and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

World::World() {
    World* expected = nullptr;
    // The exchange succeeds only from null, so a second World leaves the first one current.
    // ADD_FAILURE marks the test as failed but lets the constructor finish.
    if (!g_current.compare_exchange_strong(expected, this))
        ADD_FAILURE() << "two telephony doubles alive at once";
}

World::~World() {
    // Comes first because the factory captures this and must not be called on a World that is
    // being torn down.
    if (tapiClassInstalled_) korvane::com::RevokeClassFactory(CLSID_TAPI);
    // Sinks are real objects of the code under test: let them go while the
    // fakes still exist, so their destruction runs as it would in service.
    for (auto& object : objects_)
        if (auto* cp = dynamic_cast<FakeConnectionPoint*>(object.get())) cp->ReleaseSinks();
    // Cleared only after the sinks are released, so code run by their destruction can still find
    // the World through Current().
    g_current.store(nullptr);
    objects_.clear();
}

World* World::Current() { return g_current.load(); }

// The pointer is borrowed, as with the other New functions: the World owns the object, and the
// test must not delete it.
FakeTapi* World::NewTapi(const std::string& name) { return Own(std::make_unique<FakeTapi>(*this, name)); }

FakeAddress* World::NewAddress(const std::string& name, LONG addressTypes, LONG mediaTypes) {
    return Own(std::make_unique<FakeAddress>(*this, name, addressTypes, mediaTypes));
}

FakeCall* World::NewCall(const std::string& name, FakeAddress* address) {
    return Own(std::make_unique<FakeCall>(*this, name, address));
}

FakeStream* World::NewStream(const std::string& name, LONG mediaType, LONG direction) {
    return Own(std::make_unique<FakeStream>(*this, name, mediaType, direction));
}

FakeTerminal* World::NewTerminal(const std::string& name, LONG mediaType, LONG direction, bool videoWindow) {
    return Own(std::make_unique<FakeTerminal>(*this, name, mediaType, direction, videoWindow));
}

FakeCallNotificationEvent* World::NewCallNotification(const std::string& name, FakeCall* call, LONG event) {
    return Own(std::make_unique<FakeCallNotificationEvent>(*this, name, call, event));
}

FakeCallStateEvent* World::NewCallState(const std::string& name, FakeCall* call, LONG state, LONG cause) {
    return Own(std::make_unique<FakeCallStateEvent>(*this, name, call, state, cause));
}

FakeCallMediaEvent* World::NewCallMedia(const std::string& name, LONG event, FakeStream* stream, FakeCall* call) {
    return Own(std::make_unique<FakeCallMediaEvent>(*this, name, event, stream, call));
}

void World::InstallTapiClass() {
    tapiClassInstalled_ = true;
    // Hands out queued tapis first, in the order they were queued, and then makes new ones. The
    // number in a new name counts queued ones too: after two queued tapis, the first new one is
    // "tapi3".
    korvane::com::RegisterClassFactory(CLSID_TAPI, [this](REFIID riid, void** ppv) -> HRESULT {
        FakeTapi* tapi = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!tapiQueue_.empty()) {
                tapi = tapiQueue_.front();
                tapiQueue_.erase(tapiQueue_.begin());
            }
        }
        if (!tapi) {
            std::size_t n;
            {
                std::lock_guard lock(mutex_);
                n = createdTapis_.size() + 1;
            }
            tapi = NewTapi("tapi" + std::to_string(n));
        }
        {
            std::lock_guard lock(mutex_);
            createdTapis_.push_back(tapi);
        }
        // Called with mutex_ free, because QueryInterface ends up in World::Enter, which takes
        // that lock itself.
        return static_cast<ITTAPI*>(tapi)->QueryInterface(riid, ppv);
    });
}

void World::QueueTapi(FakeTapi* tapi) {
    std::lock_guard lock(mutex_);
    tapiQueue_.push_back(tapi);
}

std::vector<FakeTapi*> World::CreatedTapis() const {
    std::lock_guard lock(mutex_);
    return createdTapis_;
}

void World::Fail(const std::string& object, const std::string& op, HRESULT hr, int nth) {
    // A failure is a Return with writes set to false.
    Return(object, op, hr, false, nth);
}

void World::Return(const std::string& object, const std::string& op, HRESULT hr, bool writes, int nth) {
    std::lock_guard lock(mutex_);
    scripts_.push_back({object, op, Outcome{hr, writes}, nth});
}

Outcome World::Enter(const std::string& object, const std::string& op, const std::string& args,
                     const std::string& scriptKey) {
    const std::string& key = scriptKey.empty() ? op : scriptKey;
    std::lock_guard lock(mutex_);
    journal_.push_back({object, op, args});
    // Counts from 1 and rises on each call, scripted or not. ClearJournal leaves the counters
    // alone, so nth is counted from the World's start, not from the last clear.
    int n = ++counters_[{object, key}];
    const Script* always = nullptr;
    // An exact nth beats a script with nth 0, whichever was added first. With E_FAIL for 0 and
    // S_OK for 2, calls one to three give E_FAIL, S_OK, E_FAIL. Among several nth 0 scripts for
    // the same key, the last added wins.
    for (const auto& s : scripts_) {
        if (s.object != object || s.op != key) continue;
        if (s.nth == n) return s.outcome;
        if (s.nth == 0) always = &s;
    }
    return always ? always->outcome : Outcome{};
}

std::vector<CallRecord> World::Calls() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<std::string> World::Trace(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    // Works on the copy from Calls(), so the lock is not held while the text is built and
    // filtered.
    for (const auto& c : Calls()) {
        std::string text = c.Text();
        bool keep = prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                        return text.compare(0, p.size(), p) == 0;
                    });
        if (keep) out.push_back(std::move(text));
    }
    return out;
}

int World::CountCalls(const std::string& object, const std::string& op) const {
    std::lock_guard lock(mutex_);
    // Matches the journalled op, not the script key: interface queries count under
    // "QueryInterface", never under "QI:" plus a name.
    return static_cast<int>(std::count_if(journal_.begin(), journal_.end(), [&](const CallRecord& c) {
        return c.object == object && c.op == op;
    }));
}

void World::ClearJournal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

std::string World::NameOf(IUnknown* p) const {
    if (!p) return "null";
    // Casts sideways from the interface to FakeObject, which works because each fake derives from
    // both. Other objects, such as sinks of the code under test, fail the cast and count as
    // foreign.
    if (auto* fake = dynamic_cast<FakeObject*>(p)) return fake->name();
    return "foreign";
}

std::string World::NameOf(const void* p) const {
    // A void pointer carries no type to cast from, so null is the one case that can be told apart.
    if (!p) return "null";
    return "foreign";
}

void World::ExpectRefs(const FakeObject* object, LONG refs) {
    std::lock_guard lock(mutex_);
    expected_[object] = refs;
}

::testing::AssertionResult World::AtBaseline() const {
    std::lock_guard lock(mutex_);
    std::string problems;
    for (const auto& object : objects_) {
        auto it = expected_.find(object.get());
        // An object without an ExpectRefs entry must be back at 0. The loop gathers each mismatch
        // instead of stopping at the first, so one failure message shows them all.
        LONG want = it == expected_.end() ? 0 : it->second;
        if (object->refs() != want)
            problems += "\n  " + object->name() + ": " + std::to_string(object->refs()) +
                        " references held, expected " + std::to_string(want);
    }
    for (const auto& v : violations_) problems += "\n  " + v;
    if (!liveBstrs_.empty()) problems += "\n  " + std::to_string(liveBstrs_.size()) + " BSTR(s) not freed";
    if (!liveTaskMem_.empty())
        problems += "\n  " + std::to_string(liveTaskMem_.size()) + " task memory block(s) not freed";
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not at baseline:" << problems;
}

void World::NoteViolation(const std::string& what) {
    std::lock_guard lock(mutex_);
    violations_.push_back(what);
}

void World::TrackBstr(BSTR s) {
    if (!s) return;
    std::lock_guard lock(mutex_);
    liveBstrs_.insert(s);
}

bool World::ForgetBstr(BSTR s) {
    std::lock_guard lock(mutex_);
    // False means the string was not on the live list, for instance because it was already freed,
    // and lets the caller tell that from a proper free.
    return liveBstrs_.erase(s) > 0;
}

void World::TrackTaskMem(void* p) {
    if (!p) return;
    std::lock_guard lock(mutex_);
    liveTaskMem_.insert(p);
}

bool World::ForgetTaskMem(void* p) {
    std::lock_guard lock(mutex_);
    return liveTaskMem_.erase(p) > 0;
}

FakeObject::FakeObject(World& world, std::string name) : world_(world), name_(std::move(name)) {}

ULONG FakeObject::DoAddRef() { return static_cast<ULONG>(++refs_); }

ULONG FakeObject::DoRelease() {
    LONG now = --refs_;
    if (now < 0) {
        // Puts the count back to 0, so one surplus release is noted once and does not also show up
        // as a wrong count or hide a later missing one. The object still exists here because
        // reaching 0 deletes nothing.
        ++refs_;
        world_.NoteViolation(name_ + ": released more often than referenced");
        return 0;
    }
    return static_cast<ULONG>(now);
}

HRESULT FakeObject::DoQueryInterface(REFIID riid, void** ppv, std::initializer_list<Entry> entries) {
    std::string iface = IidName(riid);
    // Journalled as "QueryInterface" but scripted per interface, so failing "QI:ITStream" with nth
    // 1 hits the first query for ITStream, however many other interfaces were asked for before. A
    // query with a null ppv is counted as well.
    Outcome scripted = world_.Enter(name_, "QueryInterface", iface, "QI:" + iface);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (scripted.Failed()) return scripted.hr;
    if (!scripted.writes) return scripted.hr;  // success without an interface
    for (const auto& e : entries) {
        if (IsEqualIID(*e.iid, riid)) {
            // The reference is taken only on a match, so each failing path leaves the count
            // unchanged and *ppv null.
            DoAddRef();
            *ppv = e.pointer;
            return scripted.hr;
        }
    }
    return E_NOINTERFACE;
}

Outcome FakeObject::Enter(const char* op, const std::string& args) { return world_.Enter(name_, op, args); }

}  // namespace tapi_double
