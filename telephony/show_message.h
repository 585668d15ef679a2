// The call objects' one way of telling the user something went wrong.
#pragma once

#include "win32.h"

// Converts the wide text into a zero-filled 255-byte buffer and shows it in an
// OK box captioned "gszTapi30"; text past 254 bytes is cut, so it always ends in zero.
void ShowTapiMessage(HWND hWndOwner, const wchar_t* pszMessage);
