// Korvane to Korvane: this process dials through the contract, as the program's dialer
// does, an auto-answering Korvane peer in its own process.
#pragma once

#include "figures.h"

namespace korvane::bench {

// Needs a QApplication on this thread (video windows live on it). Ends the service.
RunFigures RunKorvane(const Options& options);

}  // namespace korvane::bench
