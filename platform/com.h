// The component object model: result codes, interface ids, IUnknown and IDispatch,
// BSTR strings, connection points, and the runtime calls the program makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// LONG, ULONG and DWORD are fixed at 32 bits because a plain long is 64 bits wide on LP64 systems,
// which would change every signature and structure that uses them.
typedef std::int32_t HRESULT;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::uint8_t BYTE;
typedef unsigned int UINT;
typedef int BOOL;
// The size of wchar_t depends on the platform (four bytes on Linux, two on Windows), so byte
// counts must use sizeof(OLECHAR).
typedef wchar_t WCHAR;
typedef wchar_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// To the compiler this is the same type as LPOLESTR, so it will not catch a plain wide string
// passed as a BSTR. Only strings from the SysAlloc calls may go to SysFreeString or SysStringLen.
typedef OLECHAR* BSTR;
typedef std::int16_t VARIANT_BOOL;
typedef void* LPVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// True is -1, all sixteen bits set, so a VARIANT_BOOL must not be compared with TRUE, which is 1.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Only the sign bit decides. S_FALSE is 1 and therefore counts as success; compare with S_OK where
// the two mean different things.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Failure codes have the top bit set and do not fit a positive int32. The cast wraps them to
// negative values: 0x80004005 becomes -2147467259, which FAILED recognises.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// All sixteen bytes, as the object model compares ids.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    // Data4 is a byte array, which == would compare by address, hence memcmp for the last eight
    // bytes.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

// Being inline, each id is a single object shared by all the sources that include this header.
inline constexpr IID IID_IUnknown = {0x460AE5E1, 0x578C, 0x48CC, {0x93, 0x2F, 0x1F, 0x08, 0xD7, 0x1D, 0x04, 0x06}};
inline constexpr IID IID_IDispatch = {0xC82F9343, 0x6FCD, 0x4C60, {0x86, 0x97, 0xA2, 0x10, 0xDA, 0xEC, 0x05, 0x7B}};
inline constexpr IID IID_IConnectionPointContainer = {0x774BD6B6, 0xD0A7, 0x440C, {0xB7, 0xC5, 0x8B, 0x53, 0xE0, 0x7D, 0xED, 0x7D}};
inline constexpr IID IID_IConnectionPoint = {0x548AA13D, 0x5DAB, 0x4F07, {0x97, 0x7B, 0xBA, 0x78, 0x5B, 0xEA, 0xCA, 0x21}};

// Interfaces have no virtual destructor: objects end themselves in Release.
struct IUnknown {
    // By the COM rules a pointer handed out here carries its own reference, which the caller
    // releases.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected, so deleting an object through an interface pointer does not compile.
    ~IUnknown() = default;
};

// Marks objects that travel through automation-style paths, such as telephony events.
// Late binding (type information, Invoke) is not offered on this platform.
struct IDispatch : IUnknown {
protected:
    ~IDispatch() = default;
};

struct IConnectionPoint : IUnknown {
    // The cookie written here is what Unadvise later needs to end this connection, so the caller
    // must keep it.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

extern "C" {
// Each successful call, S_FALSE included, is to be balanced by one CoUninitialize on the same
// thread.
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);

LPVOID CoTaskMemAlloc(std::size_t cb);
void CoTaskMemFree(LPVOID pv);
// The text is allocated for the caller, who frees it with CoTaskMemFree, not SysFreeString.
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

BSTR SysAllocString(const OLECHAR* psz);
// Takes the length from ui instead of looking for a terminator, so the string may contain null
// characters.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
}
