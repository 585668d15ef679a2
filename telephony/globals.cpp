/*
 * Defines the main window handle and current call shared across telephony code.
 */
#include "shared.h"

HWND g_hMainWnd = nullptr;
ITBasicCallControl* g_pCurrentCall = nullptr;
