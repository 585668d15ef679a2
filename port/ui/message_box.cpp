/*
 * Shows a Win32-style message box as a modal QMessageBox and answers with the matching Win32
 * button ID. The exported call hands its arguments to the UI thread, where ShowBox splits the flag
 * word into a button set and an icon, runs the dialog and maps the clicked button back through the
 * table that built the buttons. If the box never runs, the caller gets 0.
 */
#include <QMessageBox>
#include <QPointer>

#include "ui_internal.h"
#include "window_system.h"

namespace {

int ShowBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    using korvane::ui::FromNarrow;
    korvane::ui::EnsureStarted();
    korvane::ui::Window* owner = korvane::ui::Find(hWnd);
    // The box is a child of the owner's top-level window, so destroying that window while exec()
    // runs destroys the box too. QPointer then reads as null instead of dangling.
    QPointer<QMessageBox> box = new QMessageBox(owner ? owner->widget->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->setWindowTitle(lpCaption ? FromNarrow(lpCaption) : QStringLiteral("Error"));
    box->setTextFormat(Qt::PlainText);
    box->setText(FromNarrow(lpText));
    box->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    // The second hex digit picks the icon and the lowest one the buttons: MB_YESNO |
    // MB_ICONQUESTION is 0x24, giving 0x20 here and 0x04 below.
    switch (uType & 0xF0) {
    case MB_ICONHAND: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box->setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int id;
    };
    std::vector<Choice> choices;
    switch (uType & 0x0F) {
    case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: choices = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons buttons;
    for (const auto& c : choices) buttons |= c.button;
    box->setStandardButtons(buttons);
    box->setDefaultButton(choices.front().button);
    // Escape or the close box answers Cancel where there is one, else the only button.
    int escapeId = choices.size() == 1 ? choices.front().id : IDCANCEL;
    box->exec();
    // Without a box there is no clicked button to ask for, and nothing left to delete.
    if (!box) return escapeId;
    QAbstractButton* clicked = box->clickedButton();
    int result = escapeId;
    for (const auto& c : choices)
        if (clicked && box->standardButton(clicked) == c.button) result = c.id;
    delete box.data();
    return result;
}

}  // namespace

extern "C" int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    int result = 0;  // no window system: the box cannot be shown
    // The lambda writes to this frame by reference, so it must have finished before the function
    // returns.
    korvane::ui::CallOnUiThread([&] {
        result = ShowBox(hWnd, lpText, lpCaption, uType);
        return S_OK;
    });
    return result;
}
