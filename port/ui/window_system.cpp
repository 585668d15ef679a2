/*
 * Maps window handles to Qt widgets and builds the window calls on that table. Register adds a
 * record and ties it to the widget's destruction, Find turns a handle back into a live record, and
 * Forget removes it. Posted messages wait in a queue until a Qt event hands them to SendMessageA,
 * which calls the bound object's WindowProc or the default procedure. The mutex is not recursive
 * and handlers call back into these functions, so it must be released before a message is sent.
 */
#include "window_system.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "dialog_widget.h"
#include "framework.h"
#include "ui_internal.h"

namespace korvane::ui {
namespace {

struct PostedMessage {
    HWND hWnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

constexpr QEvent::Type kDeliverPosted = static_cast<QEvent::Type>(QEvent::User + 0x4B1);

class PostReceiver;

// Guards the handle table's membership, the post queue and the receiver:
// PostMessageA reads them from any thread. Records themselves change on the
// UI thread only.
std::mutex g_mutex;
std::map<HWND, std::unique_ptr<Window>> g_windows;
std::deque<PostedMessage> g_posted;
PostReceiver* g_receiver = nullptr;
// A handle is a counter value, not a pointer: 0x1000, 0x1004, 0x1008. Forgotten numbers are not
// put back into use, so a stale handle fails the lookup instead of reaching a newer window.
std::uintptr_t g_nextHandle = 0x1000;

// Each posted message has one delivery event; each event delivers the oldest
// message. Qt keeps posted events in order and delivers them in nested loops
// too, so modal loops keep receiving posted messages.
class PostReceiver final : public QObject {
public:
    using QObject::QObject;
    // Once the receiver is null, PostMessageA returns FALSE rather than posting to a dead object.
    ~PostReceiver() override {
        std::lock_guard lock(g_mutex);
        g_receiver = nullptr;
        g_posted.clear();
    }

    bool event(QEvent* e) override {
        if (e->type() != kDeliverPosted) return QObject::event(e);
        PostedMessage m{};
        {
            // The lock covers only taking the message off the queue; Find below locks the same
            // mutex.
            std::lock_guard lock(g_mutex);
            if (g_posted.empty()) return true;
            m = g_posted.front();
            g_posted.pop_front();
        }
        // A message for a window that has gone since is dropped, as the system does.
        if (Find(m.hWnd)) SendMessageA(m.hWnd, m.msg, m.wParam, m.lParam);
        return true;
    }
};

// Can run twice for one handle: DestroyWindow calls it, and deleting the widget then calls it
// again through the destroyed signal. The second call finds no record and returns. Moving the
// record into a local keeps it alive while the cleanup runs without the lock.
void Forget(HWND hWnd) {
    std::unique_ptr<Window> gone;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_windows.find(hWnd);
        if (it == g_windows.end()) return;
        gone = std::move(it->second);
        g_windows.erase(it);
    }
    // The object is unbound only if it still names this window, as it may carry another handle by
    // now.
    if (gone->object && gone->object->m_hWnd == hWnd) gone->object->m_hWnd = nullptr;
    if (gone->systemMenu) DestroyMenuRecord(gone->systemMenu);
    // Lets a modal loop end when its window disappears without EndDialog.
    if (gone->modalLoop) gone->modalLoop->quit();
}

// Lists each child before its own children. If B and C are children of A, and D is a child of B,
// the result is B, D, C.
void CollectDescendants(HWND parent, std::vector<HWND>& out) {
    for (HWND child : Children(parent)) {
        out.push_back(child);
        CollectDescendants(child, out);
    }
}

}  // namespace

void EnsureStarted() {
    if (!OnUiThread()) return;
    {
        std::lock_guard lock(g_mutex);
        if (g_receiver) return;
        g_receiver = new PostReceiver(QCoreApplication::instance());  // owned by the application
    }
    // Reached only by a call that has just created the receiver; later calls return above.
    InstallDialogKeyFilter();
}

HWND Register(QWidget* widget, WindowKind kind, HWND parent, int id, DWORD style) {
    EnsureStarted();
    auto record = std::make_unique<Window>();
    record->kind = kind;
    record->widget = widget;
    record->parent = parent;
    record->id = id;
    record->style = style;
    HWND handle;
    {
        std::lock_guard lock(g_mutex);
        handle = reinterpret_cast<HWND>(g_nextHandle);
        g_nextHandle += 4;
        record->handle = handle;
        g_windows.emplace(handle, std::move(record));
    }
    widget->setProperty(kHandleProperty, QVariant::fromValue(reinterpret_cast<qulonglong>(handle)));
    // Captures the handle and not the record, which may already be gone when the widget dies.
    QObject::connect(widget, &QObject::destroyed, [handle] { Forget(handle); });
    return handle;
}

Window* Find(HWND hWnd) {
    if (!hWnd) return nullptr;
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(hWnd);
    // The QPointer turns null when the widget is deleted, so a record still in the table then
    // counts as no window. The pointer returned below belongs to the table and is good only until
    // Forget removes the record.
    if (it == g_windows.end() || !it->second->widget) return nullptr;
    return it->second.get();
}

HWND HandleOf(const QWidget* widget) {
    if (!widget) return nullptr;
    QVariant v = widget->property(kHandleProperty);
    if (!v.isValid()) return nullptr;
    HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v.toULongLong()));
    // The property stays on the widget after its handle is forgotten, so the number is looked up
    // again before use.
    return Find(h) ? h : nullptr;
}

// Lists direct children only, as a copy, so callers can send messages or destroy windows while
// walking it.
std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> out;
    std::lock_guard lock(g_mutex);
    for (const auto& [h, w] : g_windows)  // handles grow, so map order is creation order
        if (w->parent == parent && w->widget) out.push_back(h);
    return out;
}

}  // namespace korvane::ui

using korvane::ui::Find;
using korvane::ui::Window;
using korvane::ui::WindowKind;

extern "C" BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    using namespace korvane::ui;
    // Held through postEvent: the receiver's destructor needs the same lock, so the receiver
    // cannot disappear between the test and the post.
    std::lock_guard lock(g_mutex);
    if (!g_receiver) return FALSE;
    auto it = g_windows.find(hWnd);
    if (it == g_windows.end()) return FALSE;
    g_posted.push_back({hWnd, Msg, wParam, lParam});
    QCoreApplication::postEvent(g_receiver, new QEvent(kDeliverPosted));
    return TRUE;
}

extern "C" LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!korvane::ui::OnUiThread()) {
        LRESULT result = 0;
        // The inner call finds itself on the UI thread and goes straight to the window. If it
        // cannot be run there, the result stays 0.
        korvane::ui::CallOnUiThread([&] {
            result = SendMessageA(hWnd, Msg, wParam, lParam);
            return S_OK;
        });
        return result;
    }
    Window* w = Find(hWnd);
    if (!w) return 0;
    if (w->object) return w->object->WindowProc(Msg, wParam, lParam);
    return DefWindowProcA(hWnd, Msg, wParam, lParam);
}

extern "C" BOOL IsWindow(HWND hWnd) { return Find(hWnd) != nullptr; }

extern "C" BOOL IsWindowVisible(HWND hWnd) {
    Window* w = Find(hWnd);
    return w && w->widget->isVisible();
}

extern "C" BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    QWidget* widget = w->widget;
    // isHidden reports the widget's own state, so a shown child of a hidden parent counts as
    // visible here, though not in IsWindowVisible.
    BOOL wasVisible = !widget->isHidden();
    bool topLevel = widget->isWindow();
    switch (nCmdShow) {
    case SW_HIDE:
        widget->hide();
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        if (topLevel) widget->showMinimized();
        else widget->show();
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        if (topLevel) widget->showNormal();
        else widget->show();
        break;
    default:
        widget->show();
        break;
    }
    return wasVisible;
}

extern "C" BOOL DestroyWindow(HWND hWnd) {
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    // A WM_DESTROY handler may delete the widget or remove the record, so w is not used after this
    // line. The QPointer is null by then if the widget is gone, and deleting null does nothing.
    QPointer<QWidget> widget = w->widget;
    std::vector<HWND> family{hWnd};
    korvane::ui::CollectDescendants(hWnd, family);
    // The window hears of it first, then its children.
    for (HWND h : family) SendMessageA(h, WM_DESTROY, 0, 0);
    // Goes backwards through the list so that children are forgotten before their parents. All
    // records go before the delete, which takes the child widgets with it.
    for (auto it = family.rbegin(); it != family.rend(); ++it) korvane::ui::Forget(*it);
    delete widget.data();
    return TRUE;
}

extern "C" HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    if (!Find(hDlg)) return nullptr;
    for (HWND child : korvane::ui::Children(hDlg)) {
        Window* c = Find(child);
        // When several children share an id, such as -1 for statics, the one created first is
        // returned.
        if (c && c->id == nIDDlgItem) return child;
    }
    return nullptr;
}

extern "C" int GetDlgCtrlID(HWND hWnd) {
    Window* w = Find(hWnd);
    return w ? w->id : 0;
}

extern "C" HWND GetParent(HWND hWnd) {
    Window* w = Find(hWnd);
    // A parent that no longer exists gives null, even though the record still holds its handle.
    return w && Find(w->parent) ? w->parent : nullptr;
}

extern "C" HWND GetFocus(void) {
    return korvane::ui::OnUiThread() ? korvane::ui::HandleOf(QApplication::focusWidget()) : nullptr;
}

extern "C" HWND SetFocus(HWND hWnd) {
    HWND previous = GetFocus();
    if (Window* w = Find(hWnd)) w->widget->setFocus(Qt::OtherFocusReason);
    return previous;
}

extern "C" BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
    Window* w = Find(hDlg);
    if (!w || w->kind != WindowKind::Dialog) return FALSE;
    w->dialogEnded = true;
    w->dialogResult = nResult;
    // Hidden at once; the modal loop ends when control returns to it.
    w->widget->hide();
    // Without a running modal loop this pointer is null, and dialogEnded alone records that the
    // dialog is over.
    if (w->modalLoop) w->modalLoop->quit();
    return TRUE;
}
