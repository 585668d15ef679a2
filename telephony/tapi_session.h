// What the listener and the dialer do alike with their TAPI objects.
#pragma once

#include "tapi.h"

// Advises the sink on the TAPI object's event connection point; the cookie
// goes into *pdwCookie.
HRESULT AdviseEventSink(ITTAPI* pTapi, ITTAPIEventNotification* pSink, DWORD* pdwCookie);

// Shuts the TAPI object down (so it lets its sink go), releases it and empties the pointer.
void ShutdownTapiObject(ITTAPI*& pTapi);
