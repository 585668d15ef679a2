#include "port/com/class_registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

using korvane::com::ClassFactory;

struct GuidLess {
    bool operator()(const CLSID& a, const CLSID& b) const { return std::memcmp(&a, &b, sizeof(CLSID)) < 0; }
};

// Factories are shared so that CoCreateInstance can call one outside the lock while
// another thread (or the factory itself) revokes or replaces it.
using FactoryRef = std::shared_ptr<const ClassFactory>;

class Registry {
public:
    static Registry& Instance() {
        static Registry registry;
        return registry;
    }

    // Returns the factory it displaced, so that the caller destroys it outside the lock:
    // a factory's captured state may call back into the registry when it goes.
    FactoryRef Set(const CLSID& clsid, FactoryRef factory) {
        std::lock_guard lock(m_mutex);
        FactoryRef& slot = m_factories[clsid];
        std::swap(slot, factory);
        return factory;
    }

    FactoryRef Remove(const CLSID& clsid) {
        std::lock_guard lock(m_mutex);
        auto it = m_factories.find(clsid);
        if (it == m_factories.end()) return nullptr;
        FactoryRef removed = std::move(it->second);
        m_factories.erase(it);
        return removed;
    }

    FactoryRef Find(const CLSID& clsid) const {
        std::lock_guard lock(m_mutex);
        auto it = m_factories.find(clsid);
        return it == m_factories.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<CLSID, FactoryRef, GuidLess> m_factories;
};

}  // namespace

namespace korvane::com {

void RegisterClassFactory(REFCLSID clsid, ClassFactory factory) {
    if (!factory) {
        RevokeClassFactory(clsid);
        return;
    }
    FactoryRef displaced = Registry::Instance().Set(clsid, std::make_shared<const ClassFactory>(std::move(factory)));
}

bool RevokeClassFactory(REFCLSID clsid) { return Registry::Instance().Remove(clsid) != nullptr; }

}  // namespace korvane::com

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (korvane::com::ApartmentInitCount() == 0) return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    // Only in-process servers exist here.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;

    FactoryRef factory = Registry::Instance().Find(rclsid);
    if (!factory) return REGDB_E_CLASSNOTREG;

    // Exceptions must not cross the C boundary; they become result codes.
    HRESULT hr;
    try {
        hr = (*factory)(riid, ppv);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        *ppv = nullptr;
    } else if (*ppv == nullptr) {
        // A success without an object would hand the caller a null to dereference.
        hr = E_UNEXPECTED;
    }
    return hr;
}
