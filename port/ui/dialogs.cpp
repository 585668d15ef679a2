/*
 * Builds a dialog from a template in the linked resources and runs it modally.
 * CreateDialogFromTemplate derives pixel sizes from the dialog font, registers the window, creates
 * its controls and then sends WM_INITDIALOG. RunModalLoop takes the finished handle and blocks
 * until the dialog has ended or is destroyed. Message handlers may destroy the window at either
 * stage, so the handle is looked up again afterwards.
 */
#include <QApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QScreen>

#include "controls.h"
#include "dialog_widget.h"
#include "framework.h"
#include "resources/resources.h"
#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

// The dialog font's face on this system: the resources ask for the shell's
// dialog font, and their texts are Korean.
constexpr char kShellDialogFace[] = "NanumGothic";
constexpr int kDialogDpi = 96;

const korvane::res::Resource* FindTemplate(LPCSTR name) {
    const auto& all = korvane::res::LinkedResources();
    korvane::res::NameOrId key;
    // A numeric name carries the id in the pointer itself and must not be read as text.
    if (IS_INTRESOURCE(name)) key = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(name));
    else key = QString::fromUtf8(name).toStdU16String();
    return korvane::res::FindResource(all, std::uint16_t{korvane::res::kTypeDialog}, key);
}

}  // namespace

// Rounds halves away from zero: 8 * 96 / 72 adds 36 to 768 and gives 804 / 72 = 11, and -5 * 1 / 2
// gives -3. The product is formed in 64 bits so that it cannot overflow. A zero divisor gives -1.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    long long product = static_cast<long long>(a) * b;
    long long half = (c < 0 ? -c : c) / 2;
    bool negative = (product < 0) != (c < 0);
    long long magnitude = (product < 0 ? -product : product) + half;
    long long result = magnitude / (c < 0 ? -c : c);
    return static_cast<int>(negative ? -result : result);
}

QFont DialogFont(const std::u16string& typeface, int pointSize, int weight, bool italic) {
    QString face = QString::fromStdU16String(typeface);
    if (face.isEmpty() || face.compare("MS Shell Dlg", Qt::CaseInsensitive) == 0 ||
        face.compare("MS Shell Dlg 2", Qt::CaseInsensitive) == 0)
        face = kShellDialogFace;
    QFont font(face);
    // Pixels at a fixed 96 dpi keep the layout independent of the screen: 9 points become 12
    // pixels. A size of zero or less counts as 8 points.
    font.setPixelSize(MulDiv(pointSize > 0 ? pointSize : 8, kDialogDpi, 72));
    font.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    return font;
}

BaseUnits DialogBaseUnits(const QFont& font) {
    // The system's own rule: the average width of the 52 Latin letters, rounded,
    // and the font's height. A Hangul face's average character width would
    // make every dialog far too wide.
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving after adding one rounds the average: a width of 350 gives 13, then 14 / 2 = 7, for a
    // true average of 6.73.
    return {(width / 26 + 1) / 2, metrics.height()};
}

HWND CreateDialogFromTemplate(LPCSTR templateName, HWND owner, CWnd* object) {
    if (!OnUiThread()) return nullptr;
    const korvane::res::Resource* resource = FindTemplate(templateName);
    if (!resource) return nullptr;
    auto parsed = korvane::res::ParseDialogTemplateEx(resource->data);
    if (!parsed) return nullptr;
    const korvane::res::DialogTemplate& dt = *parsed;

    Window* ownerWindow = Find(owner);
    // The parent is the owner's top-level window, even if the owner is a control inside it.
    auto* widget = new DialogWidget(ownerWindow ? ownerWindow->widget->window() : nullptr);
    widget->setWindowTitle(QString::fromStdU16String(dt.title));
    QFont font = (dt.style & DS_SETFONT) ? DialogFont(dt.typeface, dt.pointSize, dt.weight, dt.italic != 0)
                                         : DialogFont(u"MS Shell Dlg", 8, 0, false);
    widget->setFont(font);
    // A template unit is a quarter of the base width and an eighth of the base height. With base
    // units of 7 by 15, a template of 200 by 100 becomes 350 by 188 pixels.
    BaseUnits units = DialogBaseUnits(font);
    // The template's size is the client area.
    widget->setFixedSize(MulDiv(dt.cx, units.cx, 4), MulDiv(dt.cy, units.cy, 8));

    HWND hDlg = Register(widget, WindowKind::Dialog, owner, 0, dt.style);
    // Object and window are linked before any message is sent, so that the object's own handlers
    // receive WM_INITDIALOG.
    if (object) {
        Find(hDlg)->object = object;
        object->m_hWnd = hDlg;
    }
    HWND firstTabStop = nullptr;
    for (const auto& item : dt.items) {
        HWND h = CreateControl(item, widget, hDlg, units);
        if (!firstTabStop && (item.style & WS_TABSTOP) && (item.style & WS_VISIBLE) && !(item.style & WS_DISABLED))
            firstTabStop = h;
    }

    // Where the dialog opens: centred on its owner, or on the screen.
    QRect frame(QPoint(), widget->size());
    QRect area = ownerWindow ? ownerWindow->widget->window()->geometry()
                             : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                                 : QRect());
    frame.moveCenter(area.center());
    // A dialog wider than its owner could start off the screen: 400 pixels centred on an owner at
    // x 10 and 100 wide would begin at -140, and are moved to 0.
    widget->move(frame.topLeft().x() < 0 ? 0 : frame.topLeft().x(), frame.topLeft().y() < 0 ? 0 : frame.topLeft().y());

    LRESULT setFocus = SendMessageA(hDlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), 0);
    // The WM_INITDIALOG handler may have destroyed the dialog.
    if (!Find(hDlg)) return nullptr;
    if (setFocus) {
        // The first tab stop that is still visible after initialisation.
        for (HWND child : Children(hDlg)) {
            Window* c = Find(child);
            // isHidden is asked because the dialog is not shown yet, when isVisible would be false
            // for every child.
            if (c && (c->style & WS_TABSTOP) && !c->widget->isHidden() && c->widget->isEnabled()) {
                c->widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    return hDlg;
}

INT_PTR RunModalLoop(HWND hDlg) {
    Window* w = Find(hDlg);
    if (!w) return -1;
    // A dialog ended during WM_INITDIALOG skips the loop and is not shown.
    if (!w->dialogEnded) {
        QWidget* widget = w->widget;
        widget->setWindowModality(Qt::ApplicationModal);
        widget->show();
        widget->activateWindow();
        QEventLoop loop;
        // Showing the window can already run handlers. If one ended the dialog, modalLoop was not
        // yet set, so nothing would stop the loop below.
        if (Find(hDlg) != w || w->dialogEnded) return Find(hDlg) ? (w->widget->hide(), w->dialogResult) : -1;
        w->modalLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        w = Find(hDlg);
        if (!w) return -1;  // destroyed from inside its own loop
        // The loop is a local object; the record must not keep its address.
        w->modalLoop = nullptr;
    }
    w->widget->hide();
    return w->dialogResult;
}

}  // namespace korvane::ui
