// What the port's window-system files share with each other.
#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <string>

#include "win32.h"

class CMenu;
class CWnd;
class QWidget;

namespace korvane::ui {

// The widget property that carries a window's handle.
inline constexpr char kHandleProperty[] = "korvaneHwnd";

// The one module: the executable and its linked resources.
HINSTANCE ThisModule();

// Narrow text is UTF-8, the locale's code page on this system.
QString FromNarrow(const char* text);
// Copies text into buf (size bytes, terminator included), cut at the last whole
// UTF-8 character that fits; returns the bytes copied without the terminator.
int CopyNarrow(const std::string& text, char* buf, int size);
// The longest prefix of at most maxBytes bytes that ends on a whole character.
std::string CutAtCharacter(const std::string& text, std::size_t maxBytes);

// Dialog keys, the close box and the keyboard move mode.
void InstallDialogKeyFilter();

// Rounded a * b / c, as the system's MulDiv.
int MulDiv(int a, int b, int c);

// The font a dialog template asks for, with "MS Shell Dlg" mapped to a face
// that has Latin and Hangul glyphs; sizes at 96 dots per inch.
QFont DialogFont(const std::u16string& typeface, int pointSize, int weight, bool italic);
// Horizontal and vertical dialog base units of a font.
struct BaseUnits {
    int cx = 0;
    int cy = 0;
};
BaseUnits DialogBaseUnits(const QFont& font);

// Creates a dialog from a dialog template resource: widgets for the dialog and
// its controls, handles registered, the framework object bound, WM_INITDIALOG
// sent. Null when there is no such template or it is malformed.
HWND CreateDialogFromTemplate(LPCSTR templateName, HWND owner, CWnd* object);
// Shows the dialog and runs its modal loop until EndDialog; the result.
INT_PTR RunModalLoop(HWND hDlg);

// Text of a window as the window system sees it (captions, control texts).
QString WindowText(HWND hWnd);
void SetWindowTextInternal(HWND hWnd, const QString& text);

// System menus.
HMENU CreateSystemMenuRecord(HWND owner);
void DestroyMenuRecord(HMENU menu);
// The framework wrapper the menu record keeps; null for a handle that is no menu.
CMenu* MenuWrapper(HMENU menu);
// Opens the window's system menu at a global position; the chosen command is
// posted as WM_SYSCOMMAND.
void OpenSystemMenu(HWND hWnd, QPoint globalPos);
// Starts moving the window: the window manager's move, or moving by keyboard
// where the window manager offers none.
void BeginMove(HWND hWnd);

// Icons and painting.
QImage IconImage(HICON icon, int size);
QIcon WindowIcon(HICON big, HICON small);
// While a widget runs its paint event, BeginPaint paints on it.
class PaintScope {
public:
    explicit PaintScope(QWidget* widget);
    ~PaintScope();
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;

private:
    QWidget* previous_;
};
void EraseBackground(HWND hWnd, HDC hdc);

}  // namespace korvane::ui
