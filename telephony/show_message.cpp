/*
 * Narrows the message to the C locale's multibyte text before showing it.
 */
#include "show_message.h"

#include <cstdlib>

void ShowTapiMessage(HWND hWndOwner, const wchar_t* pszMessage) {
    char szMessage[255] = {};
    std::wcstombs(szMessage, pszMessage, sizeof szMessage - 1);
    MessageBoxA(hWndOwner, szMessage, "gszTapi30", MB_OK);
}
