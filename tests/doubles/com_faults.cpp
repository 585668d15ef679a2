/*
 * Stands between the code under test and the COM runtime: a call to a wrapped function lands in
 * its __wrap_ version, which reports to the current World and then goes on to the __real_ one. A
 * scripted failure returns before the real function is reached. Strings and task memory are
 * entered with the World when allocated and looked up again when freed.
 */
#include "com_faults.h"

#include "world.h"

extern "C" {
// The __real_ and __wrap_ prefixes are fixed by the linker's wrap option, and C linkage keeps the
// names unmangled so that they match.
HRESULT __real_CoInitialize(LPVOID);
void __real_CoUninitialize();
HRESULT __real_CoCreateInstance(REFCLSID, IUnknown*, DWORD, REFIID, LPVOID*);
HRESULT __real_StringFromIID(REFIID, LPOLESTR*);
void __real_CoTaskMemFree(LPVOID);
BSTR __real_SysAllocString(const OLECHAR*);
BSTR __real_SysAllocStringLen(const OLECHAR*, UINT);
void __real_SysFreeString(BSTR);
}

using tapi_double::World;

namespace {

tapi_double::Outcome Enter(const char* op, const std::string& args = {}) {
    if (World* w = World::Current()) return w->Enter("COM", op, args);
    return {};
}

}  // namespace

namespace tapi_double {

BSTR AllocTrackedBstr(const OLECHAR* text) {
    // Goes to the real allocator directly, so this string adds no SysAllocString entry to the
    // journal.
    BSTR s = __real_SysAllocString(text);
    if (World* w = World::Current()) w->TrackBstr(s);
    return s;
}

}  // namespace tapi_double

extern "C" {

HRESULT __wrap_CoInitialize(LPVOID reserved) {
    tapi_double::Outcome o = Enter("CoInitialize");
    if (o.Failed()) return o.hr;
    return __real_CoInitialize(reserved);
}

void __wrap_CoUninitialize() {
    Enter("CoUninitialize");
    __real_CoUninitialize();
}

HRESULT __wrap_CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv) {
    tapi_double::Outcome o = Enter("CoCreateInstance", tapi_double::IidName(riid) + "," + std::to_string(context));
    if (o.Failed()) {
        // A failed creation leaves null in the out pointer, as COM callers may expect.
        if (ppv) *ppv = nullptr;
        return o.hr;
    }
    return __real_CoCreateInstance(clsid, outer, context, riid, ppv);
}

HRESULT __wrap_StringFromIID(REFIID riid, LPOLESTR* text) {
    tapi_double::Outcome o = Enter("StringFromIID");
    if (o.Failed()) return o.hr;
    HRESULT hr = __real_StringFromIID(riid, text);
    if (SUCCEEDED(hr) && text)
        if (World* w = World::Current()) w->TrackTaskMem(*text);
    return hr;
}

void __wrap_CoTaskMemFree(LPVOID p) {
    Enter("CoTaskMemFree");
    if (World* w = World::Current(); w && p && !w->ForgetTaskMem(p))
        w->NoteViolation("CoTaskMemFree of memory the runtime did not hand out here");
    __real_CoTaskMemFree(p);
}

BSTR __wrap_SysAllocString(const OLECHAR* text) {
    tapi_double::Outcome o = Enter("SysAllocString", "\"" + tapi_double::Narrow(text) + "\"");
    // There is no HRESULT to return here; a null string is how this function signals failure.
    if (o.Failed()) return nullptr;
    return tapi_double::AllocTrackedBstr(text);
}

BSTR __wrap_SysAllocStringLen(const OLECHAR* text, UINT length) {
    tapi_double::Outcome o = Enter("SysAllocStringLen", std::to_string(length));
    if (o.Failed()) return nullptr;
    BSTR s = __real_SysAllocStringLen(text, length);
    if (World* w = World::Current()) w->TrackBstr(s);
    return s;
}

void __wrap_SysFreeString(BSTR s) {
    Enter("SysFreeString", "\"" + tapi_double::Narrow(s) + "\"");
    if (World* w = World::Current(); w && s && !w->ForgetBstr(s))
        w->NoteViolation("SysFreeString of a string that is not outstanding: \"" + tapi_double::Narrow(s) + "\"");
    // The real free stays last because the journal entry and the violation text both read the
    // string.
    __real_SysFreeString(s);
}

}  // extern "C"
