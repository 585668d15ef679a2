// The window-system subset: handles, messages, posting, message boxes and
// the interlocked counters.
#pragma once

#include <cstdint>

#include "com.h"

// Declared and left incomplete, so HWND is a pointer type of its own: passing an HMENU or HICON
// where a window is expected fails to compile.
struct HWND__;
typedef HWND__* HWND;

typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;
typedef std::intptr_t LONG_PTR;
typedef char CHAR;
typedef const CHAR* LPCSTR;
typedef CHAR* LPSTR;

constexpr UINT WM_USER = 0x0400;

constexpr LONG WS_CHILD = 0x40000000;
constexpr LONG WS_BORDER = 0x00800000;

constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// The button sets are values 0 to 5 in the low four bits, not flags; choose one and OR in one
// icon. MB_YESNO | MB_ICONQUESTION is 0x24, while MB_ICONHAND | MB_ICONQUESTION would be 0x30, the
// exclamation icon.
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

extern "C" {
// Safe from any thread; messages to one window arrive in the order they were posted.
// FALSE when the handle is not a live window or its queue cannot take the message.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
}

// ---- Window system: handles, geometry, messages, menus, icons, painting ----

struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;  // a cursor is an icon with a hot spot
struct HMENU__;
typedef HMENU__* HMENU;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HDC__;
typedef HDC__* HDC;
struct HRSRC__;
typedef HRSRC__* HRSRC;

typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t INT_PTR;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
// Bits above the low 32 are dropped: 0x00010002 gives 1 here and 2 from LOWORD.
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
    // Each half is widened before the shift; a WORD would promote to int, and 0x8000 shifted left
    // by 16 does not fit a signed 32-bit one.
    return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

// A resource named by number travels in the name pointer itself.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)
// True for pointer values below 0x10000, so test it before reading the name as text; a null
// pointer passes too.
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)

#define RT_ICON MAKEINTRESOURCE(3)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_MANIFEST MAKEINTRESOURCE(24)

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT EM_LIMITTEXT = 0x00C5;

// WM_COMMAND notification codes (high word of wParam).
constexpr UINT BN_CLICKED = 0;

// WM_SETICON.
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

// System commands; the low four bits are the system's own.
constexpr UINT SC_SIZE = 0xF000;
// Mask wParam with 0xFFF0 before comparing: 0xF012 becomes 0xF010 and matches SC_MOVE.
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_KEYMENU = 0xF100;
constexpr UINT SC_RESTORE = 0xF120;

// ShowWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// GetSystemMetrics.
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;

// Menus.
constexpr UINT MF_STRING = 0x0000;
// Zero, so it cannot be tested with &; a lookup is by command id whenever MF_BYPOSITION is not
// set.
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

// Window, dialog and control styles.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
// Includes the WS_BORDER bit, so a caption test compares (style & WS_CAPTION) with WS_CAPTION; a
// window with only a border would pass a nonzero test.
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;
constexpr DWORD DS_FIXEDSYS = 0x0008u;
constexpr DWORD DS_SETFONT = 0x0040u;
constexpr DWORD DS_MODALFRAME = 0x0080u;
// The low 16 style bits mean different things for each window class: 0x0080 is also DS_MODALFRAME
// and SS_NOPREFIX.
constexpr DWORD ES_AUTOHSCROLL = 0x0080u;
constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_ICON = 0x0003u;
constexpr DWORD SS_NOPREFIX = 0x0080u;

extern "C" {
// Window calls: the UI thread only, except PostMessageA.
void InitCommonControls(void);
// Returns after the window procedure has handled the message, so lParam may point at a local
// buffer; with PostMessageA such a buffer could be gone by the time it is read.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL IsWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
// The result tells whether the window was visible before the call, not whether the call worked.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL DestroyWindow(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
HWND GetParent(HWND hWnd);
HWND GetFocus(void);
HWND SetFocus(HWND hWnd);
// nMaxCount counts the terminator but the returned length does not, so size the buffer as
// GetWindowTextLengthA plus one.
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
int GetWindowTextLengthA(HWND hWnd);
BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString);
BOOL EndDialog(HWND hDlg, INT_PTR nResult);

// FALSE gives the window's own copy of the menu to edit; TRUE discards that copy and restores the
// default.
HMENU GetSystemMenu(HWND hWnd, BOOL bRevert);
BOOL AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);
int GetMenuItemCount(HMENU hMenu);
UINT GetMenuItemID(HMENU hMenu, int nPos);
UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags);
int GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags);

int GetSystemMetrics(int nIndex);
HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint);
// Each BeginPaint in a WM_PAINT handler needs this call, with the same PAINTSTRUCT, before the
// handler returns.
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon);

// The executable's own resources.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
}

// Atomic; each returns the value the change produced.
inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Act on the returned value rather than reading the counter again: when two threads drop a count
// of 2, one gets 1 and the other 0, so only one sees the end.
inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
