// Window handles on Qt widgets: the handle table, message delivery and the
// port-side state each window carries. UI thread only, except where noted.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "ui_thread.h"
#include "win32.h"

class CWnd;
class QEventLoop;

namespace korvane::ui {

enum class WindowKind { Dialog, Button, Edit, Static, Other };

struct Window {
    HWND handle = nullptr;
    WindowKind kind = WindowKind::Other;
    QPointer<QWidget> widget;
    HWND parent = nullptr;
    int id = 0;
    DWORD style = 0;
    // The framework object bound to the window; its WindowProc is the window procedure.
    CWnd* object = nullptr;
    HMENU systemMenu = nullptr;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    // Set while a modal loop runs for this window.
    QEventLoop* modalLoop = nullptr;
    bool dialogEnded = false;
    INT_PTR dialogResult = 0;
};

// Creates the handle for a widget made on the UI thread. The handle dies with
// the widget (DestroyWindow, or the widget deleted by its parent).
HWND Register(QWidget* widget, WindowKind kind, HWND parent, int id, DWORD style);

// The live window behind a handle; null for anything else.
Window* Find(HWND hWnd);
// The handle of a widget, null when it has none.
HWND HandleOf(const QWidget* widget);
// Child windows of a window, in creation order.
std::vector<HWND> Children(HWND parent);

// Makes sure the application-wide pieces exist (post queue receiver, key
// filter). Needs the QApplication; called by every window creation.
void EnsureStarted();

}  // namespace korvane::ui
