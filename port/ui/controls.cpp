/*
 * Builds Qt widgets from the items of a Win32 dialog template and lets the program go on using
 * them as windows. CreateControl picks the widget by window class, applies text, position, focus
 * and style bits, then registers it for a handle; button clicks travel back to the dialog as
 * WM_COMMAND. The text and limit functions later work on the registered Window and find the
 * widget's real type by cast. They rely on what CreateControl left on the widget: the raw text
 * property and, on edit boxes, the byte limit validator.
 */
#include "controls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QValidator>

namespace korvane::ui {
namespace {

// Holds the text as the program gave it. A static displays it without mnemonics, so ControlText
// could not recover "&Name" from the label.
constexpr char kRawTextProperty[] = "korvaneText";
constexpr int kDefaultEditLimit = 30000;

// The system's predefined class atoms, which a template may carry in place of a class name.
enum : std::uint16_t { kAtomButton = 0x80, kAtomEdit = 0x81, kAtomStatic = 0x82 };

// Names match in any case, so "Edit" and the atom 0x81 give the same result. 0 means an unknown
// class, for which CreateControl makes a placeholder.
std::uint16_t ClassAtom(const korvane::res::NameOrId& cls) {
    if (const auto* atom = std::get_if<std::uint16_t>(&cls)) return *atom;
    QString name = QString::fromStdU16String(std::get<std::u16string>(cls)).toUpper();
    if (name == "BUTTON") return kAtomButton;
    if (name == "EDIT") return kAtomEdit;
    if (name == "STATIC") return kAtomStatic;
    return 0;
}

QString TitleText(const korvane::res::NameOrId& title) {
    // A title can also be a resource number, as for an icon. That is no text, so the result is
    // empty.
    if (const auto* text = std::get_if<std::u16string>(&title)) return QString::fromStdU16String(*text);
    return {};
}

// A static shows "&x" as x (the mnemonic) and "&&" as "&" unless SS_NOPREFIX.
QString StripMnemonics(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the ampersand and lets the next character through unexamined, which is how "&&"
        // yields one "&": "&Save && E&xit" becomes "Save & Exit". A lone "&" at the end is
        // dropped.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        else if (text[i] == '&') continue;
        out += text[i];
    }
    return out;
}

// Limits an edit box to a number of narrow-text bytes; longer input is cut at
// the last whole character that fits.
class ByteLimitValidator final : public QValidator {
public:
    ByteLimitValidator(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
    void setLimit(int limit) { limit_ = limit; }

    // Never rejects: it shortens the input in place and accepts the rest. The count is of UTF-8
    // bytes, so with a limit of 5 three "é" (6 bytes) are cut to two (4 bytes).
    State validate(QString& input, int& pos) const override {
        std::string bytes = input.toStdString();
        if (bytes.size() <= static_cast<std::size_t>(limit_)) return Acceptable;
        input = QString::fromStdString(CutAtCharacter(bytes, static_cast<std::size_t>(limit_)));
        // The cut may have removed the text the cursor stood in, so it moves back to the new end
        // at most.
        pos = std::min<int>(pos, static_cast<int>(input.size()));
        return Acceptable;
    }

private:
    int limit_;
};

QWidget* MakeButton(DWORD style, const QString& text, QWidget* parent) {
    // The low four bits hold the button type and the rest are separate flags, so the mask must
    // come first. Types not listed become push buttons.
    switch (style & 0x0F) {
    case 2: case 3: case 5: case 6: return new QCheckBox(text, parent);
    case 4: case 9: return new QRadioButton(text, parent);
    case 7: return new QGroupBox(text, parent);
    default: {
        auto* button = new QPushButton(text, parent);
        // The dialog manager, not the button, decides what Enter does.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    }
}

QWidget* MakeStatic(DWORD style, const korvane::res::DialogItem& item, QWidget* parent) {
    auto* label = new QLabel(parent);
    // By default QLabel guesses whether text is rich text, and a string with tags in it would be
    // rendered as markup.
    label->setTextFormat(Qt::PlainText);
    DWORD type = style & 0x1F;
    if (type == SS_ICON) {
        HICON icon = nullptr;
        if (const auto* id = std::get_if<std::uint16_t>(&item.title)) {
            icon = LoadIconA(ThisModule(), MAKEINTRESOURCE(*id));
        } else {
            std::string name = QString::fromStdU16String(std::get<std::u16string>(item.title)).toStdString();
            if (!name.empty()) icon = LoadIconA(ThisModule(), name.c_str());
        }
        int size = GetSystemMetrics(SM_CXICON);
        if (icon) label->setPixmap(QPixmap::fromImage(IconImage(icon, size)));
        return label;
    }
    // Types 1 and 2 are centred and right-aligned, all others left-aligned. Only types 0 to 2
    // wrap; the rest stay on one line.
    Qt::Alignment horizontal = type == 1 ? Qt::AlignHCenter : type == 2 ? Qt::AlignRight : Qt::AlignLeft;
    label->setAlignment(horizontal | Qt::AlignTop);
    label->setWordWrap(type <= 2);
    return label;
}

}  // namespace

HWND CreateControl(const korvane::res::DialogItem& item, QWidget* dialog, HWND hDlg, BaseUnits units) {
    DWORD style = item.style;
    QString text = TitleText(item.title);
    QWidget* widget = nullptr;
    WindowKind kind = WindowKind::Other;
    switch (ClassAtom(item.windowClass)) {
    case kAtomButton:
        widget = MakeButton(style, text, dialog);
        kind = WindowKind::Button;
        break;
    case kAtomEdit: {
        auto* edit = new QLineEdit(text, dialog);
        edit->setFrame((style & WS_BORDER) != 0);
        // The edit box is the validator's parent and deletes it. SetEditLimit depends on finding
        // this very type here.
        edit->setValidator(new ByteLimitValidator(kDefaultEditLimit, edit));
        if (style & 0x0020) edit->setEchoMode(QLineEdit::Password);
        if (style & 0x0800) edit->setReadOnly(true);
        widget = edit;
        kind = WindowKind::Edit;
        break;
    }
    case kAtomStatic:
        widget = MakeStatic(style, item, dialog);
        kind = WindowKind::Static;
        break;
    default:
        widget = new QWidget(dialog);  // a class we do not know: an empty placeholder
        break;
    }
    widget->setProperty(kRawTextProperty, text);
    // MakeStatic leaves the label without text, so it is set here. Icons are left out because
    // setText would replace the pixmap.
    if (kind == WindowKind::Static && (style & 0x1F) != SS_ICON)
        static_cast<QLabel*>(widget)->setText((style & SS_NOPREFIX) ? text : StripMnemonics(text));

    // Template units are quarters of the base width and eighths of the base height. With a base of
    // 6 by 13, x = 50 gives 75 pixels and y = 14 gives 22.75, which MulDiv rounds to 23.
    QRect rect(MulDiv(item.x, units.cx, 4), MulDiv(item.y, units.cy, 8), MulDiv(item.cx, units.cx, 4),
               MulDiv(item.cy, units.cy, 8));
    if (kind == WindowKind::Static && (style & 0x1F) == SS_ICON) {
        // An icon static sizes itself to the icon.
        int size = GetSystemMetrics(SM_CXICON);
        rect.setSize(QSize(size, size));
    }
    widget->setGeometry(rect);
    if (kind == WindowKind::Static) widget->setFocusPolicy(Qt::NoFocus);
    else widget->setFocusPolicy((style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    widget->setEnabled(!(style & WS_DISABLED));
    widget->setVisible((style & WS_VISIBLE) != 0);

    HWND h = Register(widget, kind, hDlg, item.id, style);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        int id = item.id;
        // Captures copies, since the item need not live until the click. With the button as
        // context, the connection ends with it. The id is cut to 16 bits, so -1 arrives as 65535.
        QObject::connect(button, &QAbstractButton::clicked, button, [hDlg, h, id] {
            SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(h));
        });
    }
    return h;
}

// An edit box is read live, as the user's typing never reaches the stored property. Statics and
// placeholders answer from the property, and a missing widget gives empty text.
QString ControlText(const Window& w) {
    QWidget* widget = w.widget;
    if (!widget) return {};
    if (w.kind == WindowKind::Dialog) return widget->windowTitle();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
    return widget->property(kRawTextProperty).toString();
}

void SetControlText(Window& w, const QString& text) {
    QWidget* widget = w.widget;
    if (!widget) return;
    // Stored for every kind of widget; for a placeholder it is the only effect.
    widget->setProperty(kRawTextProperty, text);
    if (w.kind == WindowKind::Dialog) widget->setWindowTitle(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(text);
    else if (auto* group = qobject_cast<QGroupBox*>(widget)) group->setTitle(text);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText((w.style & SS_NOPREFIX) ? text : StripMnemonics(text));
}

void SetEditLimit(Window& w, int limit) {
    auto* edit = qobject_cast<QLineEdit*>(w.widget.data());
    if (!edit) return;
    // Qt returns the validator as const, though CreateControl made it non-const, so the cast is
    // valid. The class has no Q_OBJECT, hence dynamic_cast rather than qobject_cast.
    auto* validator = const_cast<ByteLimitValidator*>(dynamic_cast<const ByteLimitValidator*>(edit->validator()));
    if (!validator) return;
    // Zero or less means practically no limit: 0 becomes 2147483646 bytes.
    validator->setLimit(limit > 0 ? limit : 0x7FFFFFFE);
    // Text already longer stays, as the system keeps it; new input obeys the limit.
}

}  // namespace korvane::ui
