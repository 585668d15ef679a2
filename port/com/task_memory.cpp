// Memory that crosses an interface boundary (StringFromIID's text, say): one
// allocator on both sides, so whoever receives a block can free it.
#include <cstdlib>

#include "com.h"

extern "C" {

LPVOID CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

}  // extern "C"
