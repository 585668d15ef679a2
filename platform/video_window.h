// The video window interface of the video window terminal.
#pragma once

#include <cstdint>

#include "com.h"

typedef std::intptr_t OAHWND;

// Minus one, with every bit set, not 1: code that compares a flag with 1 will not match OATRUE.
constexpr LONG OATRUE = -1;
constexpr LONG OAFALSE = 0;

inline constexpr IID IID_IVideoWindow = {0xA5135C09, 0xA33F, 0x41A4, {0x95, 0x56, 0x80, 0xCC, 0xED, 0x1E, 0xEB, 0xCD}};

struct IVideoWindow : IUnknown {
    virtual HRESULT put_Owner(OAHWND Owner) = 0;
    virtual HRESULT put_WindowStyle(LONG WindowStyle) = 0;
    virtual HRESULT get_Width(LONG* pWidth) = 0;
    virtual HRESULT get_Height(LONG* pHeight) = 0;
    virtual HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
    virtual HRESULT put_Visible(LONG Visible) = 0;

protected:
    // Protected, so a holder cannot delete through this pointer; it gives up its reference with
    // Release instead.
    ~IVideoWindow() = default;
};
