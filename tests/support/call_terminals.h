// Terminals for a call's streams, picked through the contract as the program's
// dialer and answerer pick them.
#pragma once

#include <functional>

#include "tapi.h"

namespace korvane::test_support {

// A new video window terminal on the address (one reference), or null. Shown, it is
// a top-level window off screen that paints what it gets.
ITTerminal* CreateVideoWindow(ITAddress* address, bool shown);

// Calls each with each of the call's streams, its media type and its direction.
void ForEachStream(ITBasicCallControl* call,
                   const std::function<void(ITStream* stream, LONG media, TERMINAL_DIRECTION direction)>& each);

// Selects the address's default static terminal on each of the call's streams and,
// on the video render stream, what videoWindow gives (nothing when it gives null;
// the reference stays with whoever made it). Whether the call has a video stream.
bool SelectDefaultTerminals(ITAddress* address, ITBasicCallControl* call,
                            const std::function<ITTerminal*()>& videoWindow);

}  // namespace korvane::test_support
