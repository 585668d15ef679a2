// The registry form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
#include "com.h"

namespace {

constexpr std::size_t kTextLength = 38;

// Writes the lowest `digits` hex digits of value, most significant first.
OLECHAR* PutHex(OLECHAR* out, std::uint32_t value, int digits) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(value >> (4 * i)) & 0xF];
    return out;
}

}  // namespace

extern "C" HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr) return E_INVALIDARG;
    *lplpsz = nullptr;
    auto* text = static_cast<OLECHAR*>(CoTaskMemAlloc((kTextLength + 1) * sizeof(OLECHAR)));
    if (text == nullptr) return E_OUTOFMEMORY;

    OLECHAR* out = text;
    *out++ = L'{';
    out = PutHex(out, rclsid.Data1, 8);
    *out++ = L'-';
    out = PutHex(out, rclsid.Data2, 4);
    *out++ = L'-';
    out = PutHex(out, rclsid.Data3, 4);
    *out++ = L'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *out++ = L'-';
        out = PutHex(out, rclsid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = L'\0';

    *lplpsz = text;
    return S_OK;
}
