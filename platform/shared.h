// What the program's parts share: the main window, the current call and the
// program's private window messages.
#pragma once

#include "tapi.h"
#include "win32.h"

// The main dialog's window; the target of every posted telephony message.
extern HWND g_hMainWnd;

// The current call. Holds no reference of its own: it points through the
// reference of whoever holds the call.
extern ITBasicCallControl* g_pCurrentCall;

// wParam: the TAPI_EVENT; lParam: the event's IDispatch, with one reference
// that the handler releases.
constexpr UINT WM_TAPI_EVENT = WM_USER + 101;
constexpr UINT WM_CALL_OFFERED = WM_USER + 102;
constexpr UINT WM_CALL_ENDED = WM_USER + 103;
