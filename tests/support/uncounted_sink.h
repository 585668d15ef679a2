// The IUnknown part of a TAPI event sink that outlives every object it is advised
// to (a program-wide one, or one that lives as long as a run): references are not
// counted. Its owner writes Event.
#pragma once

#include "tapi.h"

namespace korvane::test_support {

class UncountedSink : public ITTAPIEventNotification {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITTAPIEventNotification) {
            *ppv = static_cast<ITTAPIEventNotification*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

}  // namespace korvane::test_support
