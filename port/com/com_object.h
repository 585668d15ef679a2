// Reference counting and interface lookup for the port's COM objects, a small owning
// pointer, and the one way an object writes an interface to a caller's out-pointer.
// Reference counts are changed here and nowhere else in the port.
#pragma once

#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>

#include "com.h"

namespace korvane::com {

constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);

// Derived answers `void* Interface(REFIID)` with the matching base pointer or null;
// IUnknown is answered through the first interface. The last Release deletes Derived,
// whose destructor may therefore be private (with ComObject a friend).
template <class Derived, class First, class... Rest>
class ComObject : public First, public Rest... {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        void* found = riid == IID_IUnknown ? static_cast<First*>(this)
                                           : static_cast<Derived*>(this)->Interface(riid);
        *ppv = found;
        if (found == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    ComObject() = default;
    ~ComObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

// Holds one reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Adopts the reference p carries.
    static ComPtr Adopt(T* p) {
        ComPtr c;
        c.m_p = p;
        return c;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* p) {
        if (p != nullptr) p->AddRef();
        return Adopt(p);
    }
    ComPtr(const ComPtr& o) : m_p(o.m_p) {
        if (m_p != nullptr) m_p->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    // From a pointer to a derived class (an object to one of its interfaces).
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    ComPtr(ComPtr<U> o) noexcept : m_p(o.Detach()) {}
    // The old pointer is released after the new one is in place: its last Release may
    // reach back into the holder.
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~ComPtr() {
        if (m_p != nullptr) m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Hands the reference to an out-pointer.
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// Writes p to an out-pointer with one reference of the caller's own: E_POINTER for a
// null out-pointer; E_FAIL, with *out set to null, when there is nothing to hand out.
template <class T, class U>
HRESULT CopyOut(T* p, U** out) {
    static_assert(std::is_convertible_v<T*, U*>, "the out-pointer takes one of the object's interfaces");
    if (out == nullptr) return E_POINTER;
    *out = ComPtr<U>::Share(p).Detach();
    return *out != nullptr ? S_OK : E_FAIL;
}

template <class T, class U>
HRESULT CopyOut(const ComPtr<T>& p, U** out) {
    return CopyOut(p.get(), out);
}

// Writes a plain value to an out-parameter: E_POINTER for a null one.
template <class T>
HRESULT WriteOut(T* out, std::type_identity_t<T> value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

// Writes a new BSTR copy of text: E_POINTER for a null out-parameter, E_OUTOFMEMORY
// (and a null BSTR) when it cannot be made.
inline HRESULT CopyOutString(std::wstring_view text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace korvane::com
