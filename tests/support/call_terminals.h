// Terminals for a call's streams, picked through the contract as the program's
// dialer and answerer pick them.
#pragma once

#include <functional>
#include <string>

#include "tapi.h"

namespace korvane::test_support {

// A new video window terminal on the address (one reference), or null. Shown, it is
// a top-level window off screen that paints what it gets.
ITTerminal* CreateVideoWindow(ITAddress* address, bool shown);

// Calls each with each of the call's streams, its media type and its direction. What
// failed when the streams could not be listed, S_OK otherwise.
HRESULT ForEachStream(ITBasicCallControl* call,
                      const std::function<void(ITStream* stream, LONG media, TERMINAL_DIRECTION direction)>& each);

// Calls each with each terminal selected on the stream, in selection order.
HRESULT ForEachTerminal(ITStream* stream, const std::function<void(ITTerminal* terminal)>& each);

// Selects on each of the call's streams what the program selects: the address's default
// static terminal, a new video window for the far end's picture on the video render
// stream, and a second window beside the camera for the preview. What failed, a line
// each; empty when every terminal was made and selected.
std::string SelectProgramTerminals(ITAddress* address, ITBasicCallControl* call);

// Selects the address's default static terminal on each of the call's streams and,
// on the video render stream, what videoWindow gives (nothing when it gives null;
// the reference stays with whoever made it). Whether the call has a video stream.
bool SelectDefaultTerminals(ITAddress* address, ITBasicCallControl* call,
                            const std::function<ITTerminal*()>& videoWindow);

}  // namespace korvane::test_support
