// Turns telephony events into current-call changes, panel messages and
// placed video windows. Runs on the dialog's thread only.
#pragma once

#include "tapi.h"
#include "video_window.h"

// Consumes the event object's reference; S_OK on every path.
HRESULT ProcessTapiEvent(TAPI_EVENT TapiEvent, IDispatch* pEvent);

// The first TD_RENDER terminal on the event's video stream; bIsRender tells
// whether that stream renders (1) or captures (0).
HRESULT FindVideoRenderTerminal(ITCallMediaEvent* pCallMediaEvent, ITTerminal** ppTerminal, LONG* bIsRender);

// Slot 0 is the remote picture at the left, slot 1 the local preview beside it.
HRESULT PlaceVideoWindow(IVideoWindow* pVideoWindow, LONG lSlot);
