// Media capability tests and terminal selection, shared by the listener and
// the dialer. Inputs are borrowed; a terminal handed out carries one reference.
#pragma once

#include "tapi.h"

// True only when the address's media support answers VARIANT_TRUE.
bool AddressSupportsMediaType(ITAddress* pAddress, LONG lMediaType);

bool IsVideoCaptureStream(ITStream* pStream);

// A new video window terminal of the address.
HRESULT CreateVideoRenderTerminal(ITAddress* pAddress, ITTerminal** ppTerminal);

// A new video window for a video render stream, else the address's default
// static terminal for the stream's media type and direction.
HRESULT GetTerminalForStream(ITAddress* pAddress, ITStream* pStream, ITTerminal** ppTerminal);

// A second video window beside the camera on a video capture stream: the preview.
HRESULT AddPreviewTerminal(ITAddress* pAddress, ITStream* pStream);

// A terminal on every stream of the call. The result is that of the last
// stream; earlier outcomes and the preview's do not reach the caller.
HRESULT SelectTerminalsOnCall(ITAddress* pAddress, ITBasicCallControl* pCall);
