// A BSTR is a 32-bit byte count, then the characters, then a zero terminator; the
// handle points at the first character, so it reads as a plain wide string too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "com.h"

namespace {

using Prefix = std::uint32_t;

// The byte count must fit its 32-bit prefix.
constexpr UINT kMaxLength = UINT32_MAX / sizeof(OLECHAR);

Prefix* PrefixOf(BSTR s) { return reinterpret_cast<Prefix*>(s) - 1; }

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxLength) return nullptr;
    // Zeroed, so a string allocated without a source is all zeros and terminated.
    void* block = std::calloc(1, sizeof(Prefix) + (std::size_t{ui} + 1) * sizeof(OLECHAR));
    if (block == nullptr) return nullptr;
    auto* prefix = static_cast<Prefix*>(block);
    *prefix = static_cast<Prefix>(ui * sizeof(OLECHAR));
    auto* text = reinterpret_cast<OLECHAR*>(prefix + 1);
    if (strIn != nullptr) std::memcpy(text, strIn, std::size_t{ui} * sizeof(OLECHAR));
    return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    std::size_t length = std::wcslen(psz);
    if (length > kMaxLength) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) std::free(PrefixOf(bstrString));
}

UINT SysStringLen(BSTR pbstr) { return pbstr == nullptr ? 0 : static_cast<UINT>(*PrefixOf(pbstr) / sizeof(OLECHAR)); }

}  // extern "C"
