/*
 * Turns the Qt events of a dialog into window messages. An application-wide event filter sees key
 * presses before the controls do and sends Enter, Escape and Alt+Space as commands, while the
 * widget's handlers cover painting, the close box and the background menu. Filter and widget share
 * the keyboard move: while moving_ is set, key presses go to HandleMoveKey until Enter, Escape or
 * a mouse press ends it.
 */
#include "dialog_widget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>

#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

constexpr int kMoveStep = 8;

// Keys as the dialog manager treats them: Enter is IDOK and Escape IDCANCEL
// wherever the focus is, Alt+Space opens the system menu. Qt's own default
// buttons and shortcuts never see these keys inside a dialog.
class DialogKeyFilter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Key presses can also pass on their way to a QWindow. Skipping those keeps one press from
        // acting twice and makes the cast to QWidget valid.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        auto* dialog = dynamic_cast<DialogWidget*>(static_cast<QWidget*>(watched)->window());
        if (!dialog) return false;
        HWND hDlg = HandleOf(dialog);
        if (!hDlg) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Must come before the switch: during a move Enter and Escape end the move, not the
        // dialog.
        if (dialog->InKeyboardMove()) return dialog->HandleMoveKey(key->key());
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (key->modifiers() & Qt::AltModifier) return false;
            SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDOK)));
            return true;
        case Qt::Key_Escape:
            SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
            return true;
        case Qt::Key_Space:
            if (!(key->modifiers() & Qt::AltModifier)) return false;
            SendMessageA(hDlg, WM_SYSCOMMAND, SC_KEYMENU, ' ');
            return true;
        default:
            return false;
        }
    }
};

}  // namespace

void InstallDialogKeyFilter() {
    // The application object must exist by now, as the filter is installed on it.
    auto* app = QCoreApplication::instance();
    app->installEventFilter(new DialogKeyFilter(app));  // owned by the application
}

DialogWidget::DialogWidget(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
    // Closing must not delete the widget, because its window record still refers to it until
    // DestroyWindow.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
}

void DialogWidget::paintEvent(QPaintEvent*) {
    HWND h = HandleOf(this);
    if (!h) return;
    PaintScope scope(this);
    SendMessageA(h, WM_PAINT, 0, 0);
}

void DialogWidget::closeEvent(QCloseEvent* event) {
    // The close box asks the window procedure; only DestroyWindow ends the widget.
    event->ignore();
    if (HWND h = HandleOf(this)) SendMessageA(h, WM_CLOSE, 0, 0);
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
    HWND h = HandleOf(this);
    // The menu key is left to Qt; only a right click opens the system menu.
    if (!h || event->reason() != QContextMenuEvent::Mouse) {
        event->ignore();
        return;
    }
    // The window manager's own menu cannot take our items, so the background offers it.
    OpenSystemMenu(h, event->globalPos());
    event->accept();
}

void DialogWidget::mousePressEvent(QMouseEvent* event) {
    // A click ends a keyboard move where the window stands, as Enter would.
    if (moving_) HandleMoveKey(Qt::Key_Return);
    QWidget::mousePressEvent(event);
}

void DialogWidget::StartKeyboardMove() {
    moving_ = true;
    moveStart_ = pos();
    // The grab brings the arrow keys here even if a control has the focus; HandleMoveKey releases
    // it when the move ends.
    grabKeyboard();
}

// From (100, 100), two presses of Right lead to (116, 100), and Escape goes back to (100, 100).
// Escape falls through so that it also releases the keyboard. Other keys are swallowed while the
// move lasts.
bool DialogWidget::HandleMoveKey(int key) {
    switch (key) {
    case Qt::Key_Left: move(pos() + QPoint(-kMoveStep, 0)); break;
    case Qt::Key_Right: move(pos() + QPoint(kMoveStep, 0)); break;
    case Qt::Key_Up: move(pos() + QPoint(0, -kMoveStep)); break;
    case Qt::Key_Down: move(pos() + QPoint(0, kMoveStep)); break;
    case Qt::Key_Escape:
        move(moveStart_);
        [[fallthrough]];
    case Qt::Key_Return:
    case Qt::Key_Enter:
        moving_ = false;
        releaseKeyboard();
        break;
    default: break;
    }
    return true;
}

}  // namespace korvane::ui
