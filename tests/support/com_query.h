// QueryInterface with the interface's type: the pointer (one reference), or null.
#pragma once

#include "com.h"

namespace korvane::test_support {

template <typename T>
T* Query(IUnknown* from, REFIID iid) {
    void* p = nullptr;
    return SUCCEEDED(from->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

}  // namespace korvane::test_support
