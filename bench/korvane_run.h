// Korvane to Korvane: a process dials through the contract, as the program's dialer
// does, an auto-answering Korvane peer in its own process.
#pragma once

#include "figures.h"

namespace korvane::bench {

// This process dials. Needs a QApplication on this thread (video windows live on it).
// Ends the service, which cannot start again in this process.
RunFigures RunKorvane(const Options& options, const Variant& variant);

// Runs this program again to dial with the variant's settings (RunKorvane there), so
// that each variant has a service of its own; its figures come back as text.
RunFigures RunKorvaneVariant(const Options& options, const Variant& variant);

}  // namespace korvane::bench
