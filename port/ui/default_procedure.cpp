// The system's default processing of window messages, and window texts.
#include <QApplication>

#include <cstring>

#include "controls.h"
#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {

// A null pointer becomes an empty text instead of being read, so WM_SETTEXT may come with lParam
// 0.
QString FromNarrow(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

std::string CutAtCharacter(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[end] is the first byte cut off, and it exists because the text is longer than maxBytes.
    // With "a" and one three-byte Hangul syllable and maxBytes 3, bytes 3 and 2 are continuation
    // bytes and byte 1 is the lead, so only "a" is kept.
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// size counts the terminator, the result does not. The check on size must come first: size - 1 on
// zero would turn into a huge unsigned limit. A size of 1 writes just the terminator and returns
// 0.
int CopyNarrow(const std::string& text, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    std::string cut = CutAtCharacter(text, static_cast<std::size_t>(size - 1));
    std::memcpy(buf, cut.data(), cut.size());
    buf[cut.size()] = '\0';
    return static_cast<int>(cut.size());
}

QString WindowText(HWND hWnd) {
    Window* w = Find(hWnd);
    return w ? ControlText(*w) : QString();
}

void SetWindowTextInternal(HWND hWnd, const QString& text) {
    if (Window* w = Find(hWnd)) SetControlText(*w, text);
}

namespace {

LRESULT DefaultSysCommand(Window& w, WPARAM wParam, LPARAM lParam) {
    HWND h = w.handle;
    QWidget* widget = w.widget;
    // The low four bits of the command are not part of it: 0xF012 is handled as 0xF010, SC_MOVE.
    switch (static_cast<UINT>(wParam) & 0xFFF0) {
    case SC_CLOSE:
        // Sent as a message, so that the window's own WM_CLOSE handler comes before the default
        // below.
        SendMessageA(h, WM_CLOSE, 0, 0);
        break;
    case SC_MOVE:
        BeginMove(h);
        break;
    case SC_MINIMIZE:
        if (widget->isWindow()) widget->showMinimized();
        break;
    case SC_RESTORE:
        if (widget->isWindow()) widget->showNormal();
        break;
    case SC_MAXIMIZE:
        // setFixedSize makes both limits equal, so a dialog held at its template size is not
        // maximised.
        if (widget->isWindow() && widget->maximumSize() != widget->minimumSize()) widget->showMaximized();
        break;
    case SC_KEYMENU:
        if (lParam == ' ' && widget->isWindow())
            OpenSystemMenu(h, widget->mapToGlobal(QPoint(0, 0)));
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace
}  // namespace korvane::ui

using namespace korvane::ui;

// The end of the message path: what no handler took arrives here. An unknown handle and an
// unlisted message both give 0.
extern "C" LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    switch (Msg) {
    case WM_SETTEXT:
        SetControlText(*w, FromNarrow(reinterpret_cast<const char*>(lParam)));
        return TRUE;
    case WM_GETTEXT:
        return CopyNarrow(ControlText(*w).toStdString(), reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
        // Counts UTF-8 bytes, as WM_GETTEXT does: two Hangul syllables give 6, and the caller
        // needs a buffer of 7.
        return static_cast<LRESULT>(ControlText(*w).toStdString().size());
    case WM_SETICON: {
        HICON icon = reinterpret_cast<HICON>(lParam);
        HICON previous;
        if (wParam == ICON_BIG) {
            previous = w->bigIcon;
            w->bigIcon = icon;
        } else {
            previous = w->smallIcon;
            w->smallIcon = icon;
        }
        // Both icons stay in the record, so replacing one rebuilds the window icon without losing
        // the other.
        if (w->widget->isWindow()) w->widget->setWindowIcon(WindowIcon(w->bigIcon, w->smallIcon));
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_CLOSE:
        // A dialog's close box is its Cancel; other windows go.
        if (w->kind == WindowKind::Dialog)
            SendMessageA(hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(hWnd, IDCANCEL)));
        else
            DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        return DefaultSysCommand(*w, wParam, lParam);
    case WM_ICONERASEBKGND:
        EraseBackground(hWnd, reinterpret_cast<HDC>(wParam));
        return TRUE;
    // TRUE asks CreateDialogFromTemplate to set the focus to the first usable tab stop.
    case WM_INITDIALOG:
        return TRUE;
    case EM_LIMITTEXT:
        SetEditLimit(*w, static_cast<int>(wParam));
        return 0;
    default:
        return 0;
    }
}

extern "C" int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

extern "C" int GetWindowTextLengthA(HWND hWnd) {
    return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

extern "C" BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    if (!Find(hWnd)) return FALSE;
    return static_cast<BOOL>(SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

extern "C" void InitCommonControls(void) {
    // The control classes are Qt's; what they need application-wide is set up here.
    EnsureStarted();
}
