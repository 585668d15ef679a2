// The program's receiver of TAPI events. It handles nothing itself: every
// event is handed to the main window's queue, so all reaction to telephony
// runs on the dialog's thread whatever thread the event came on.
#pragma once

#include "tapi.h"
#include "win32.h"

class CTapiEventSink final : public ITTAPIEventNotification {
public:
    CTapiEventSink();

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Event(TAPI_EVENT TapiEvent, IDispatch* pEvent) override;

private:
    ~CTapiEventSink() = default;

    LONG m_cRef;
};
