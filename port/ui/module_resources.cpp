// The executable's module handle and its linked resources.
#include <QString>

#include "resources/resources.h"
#include "ui_internal.h"

namespace korvane::ui {

HINSTANCE ThisModule() {
    // Any distinct non-null value: there is one module, and nothing dereferences it.
    static char module;
    return reinterpret_cast<HINSTANCE>(&module);
}

}  // namespace korvane::ui

namespace {

// Null stands for the executable itself, as it does in Win32 resource calls.
bool IsThisModule(HMODULE h) { return h == nullptr || h == korvane::ui::ThisModule(); }

// A pointer whose value fits in 16 bits is an ordinal, not an address: MAKEINTRESOURCE(101)
// becomes the number 101. Anything else is read as zero-terminated UTF-8 text.
korvane::res::NameOrId Key(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(name));
    return QString::fromUtf8(name).toUpper().toStdU16String();
}

}  // namespace

extern "C" HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    return lpModuleName == nullptr ? korvane::ui::ThisModule() : nullptr;
}

extern "C" HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
    // Ordinal 0 is the same bit pattern as a null pointer, so it is refused here as well.
    if (!IsThisModule(hModule) || !lpName || !lpType) return nullptr;
    // The handle is the address of an entry in the static resource table, so the caller has
    // nothing to free.
    const auto* found = korvane::res::FindResource(korvane::res::LinkedResources(), Key(lpType), Key(lpName));
    return reinterpret_cast<HRSRC>(const_cast<korvane::res::Resource*>(found));
}

extern "C" int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    // String IDs have 16 bits; without the range check 0x10001 would be narrowed to 1 and load
    // another string.
    if (!IsThisModule(hInstance) || !lpBuffer || cchBufferMax <= 0 || uID > 0xFFFF) return 0;
    auto text = korvane::res::LoadStringResource(korvane::res::LinkedResources(), static_cast<std::uint16_t>(uID));
    if (!text) {
        lpBuffer[0] = '\0';
        return 0;
    }
    return korvane::ui::CopyNarrow(QString::fromStdU16String(*text).toStdString(), lpBuffer, cchBufferMax);
}
