// Reference counting and interface lookup for the service's COM objects, and a small
// owning pointer for use inside the port.
#pragma once

#include <atomic>
#include <utility>

#include "com.h"

namespace korvane::telephony {

constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);

// Derived answers `void* Interface(REFIID)` with the matching base pointer or null;
// IUnknown is answered through the first interface.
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

}  // namespace korvane::telephony
