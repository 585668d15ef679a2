// Menus: per-window system menus built from our own records and shown as Qt menus.
#include <QMenu>
#include <QWindow>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog_widget.h"
#include "framework.h"
#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

struct MenuItem {
    UINT flags;
    UINT_PTR id;
    std::string text;
};

// The wrapper lives inside the record, which the map holds by pointer, so its address stays valid
// until the record is destroyed.
struct Menu {
    std::vector<MenuItem> items;
    CMenu wrapper;
};

std::map<HMENU, std::unique_ptr<Menu>> g_menus;
// Handles are plain keys, 0x2000, 0x2004 and so on, and are not used again. A handle kept after
// its menu is gone is simply not found.
std::uintptr_t g_nextMenu = 0x2000;

Menu* FindMenu(HMENU h) {
    auto it = g_menus.find(h);
    return it == g_menus.end() ? nullptr : it->second.get();
}

// The entries a fixed-size dialog's system menu starts with.
void AddDefaultItems(Menu& menu) {
    menu.items.push_back({MF_STRING, SC_MOVE, "이동(&M)"});
    menu.items.push_back({MF_SEPARATOR, 0, ""});
    menu.items.push_back({MF_STRING, SC_CLOSE, "닫기(&C)\tAlt+F4"});
}

const MenuItem* Item(Menu& menu, UINT which, UINT flags) {
    // Positions count separators, while the search by id skips them. In a new menu position 1 is
    // the separator and position 2 is SC_CLOSE. A negative position arrives as a huge unsigned
    // number and fails the range check.
    if (flags & MF_BYPOSITION) return which < menu.items.size() ? &menu.items[which] : nullptr;
    for (const auto& item : menu.items)
        if (!(item.flags & MF_SEPARATOR) && item.id == which) return &item;
    return nullptr;
}

}  // namespace

HMENU CreateSystemMenuRecord(HWND) {
    HMENU h = reinterpret_cast<HMENU>(g_nextMenu);
    g_nextMenu += 4;
    auto menu = std::make_unique<Menu>();
    menu->wrapper.m_hMenu = h;
    AddDefaultItems(*menu);
    g_menus.emplace(h, std::move(menu));
    return h;
}

void DestroyMenuRecord(HMENU h) { g_menus.erase(h); }

CMenu* MenuWrapper(HMENU h) {
    Menu* menu = FindMenu(h);
    return menu ? &menu->wrapper : nullptr;
}

void OpenSystemMenu(HWND hWnd, QPoint globalPos) {
    Window* w = Find(hWnd);
    // The menu is made on first use, so a dialog that never asked for it still has one to show.
    // Windows that may not have a system menu stop here.
    if (!w || !w->systemMenu) {
        if (!GetSystemMenu(hWnd, FALSE)) return;
        w = Find(hWnd);
    }
    Menu* menu = FindMenu(w->systemMenu);
    if (!menu) return;
    QMenu popup(w->widget);
    for (const auto& item : menu->items) {
        if (item.flags & MF_SEPARATOR) {
            popup.addSeparator();
            continue;
        }
        QAction* action = popup.addAction(QString::fromStdString(item.text));
        // The command id travels with the action, because only the chosen action comes back from
        // exec.
        action->setData(QVariant::fromValue(static_cast<qulonglong>(item.id)));
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
    }
    QAction* chosen = popup.exec(globalPos);
    // exec runs its own event loop, so the window is looked up again; a dismissed menu gives null.
    // The command is posted and thus handled after the popup is gone. The position is packed as y
    // above x: x 300 and y 200 give 0x00C8012C.
    if (chosen && Find(hWnd))
        PostMessageA(hWnd, WM_SYSCOMMAND, static_cast<WPARAM>(chosen->data().toULongLong()),
                     static_cast<LPARAM>((globalPos.y() & 0xFFFF) << 16 | (globalPos.x() & 0xFFFF)));
}

void BeginMove(HWND hWnd) {
    Window* w = Find(hWnd);
    if (!w || !w->widget->isWindow()) return;
    QWindow* window = w->widget->windowHandle();
    // The window system's own move comes first. The keyboard move steps in if there is no native
    // window yet or the platform refuses.
    if (window && window->startSystemMove()) return;
    if (auto* dialog = dynamic_cast<DialogWidget*>(w->widget.data())) dialog->StartKeyboardMove();
}

}  // namespace korvane::ui

using namespace korvane::ui;

extern "C" HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) {
    Window* w = Find(hWnd);
    // Only a dialog created with WS_SYSMENU has a system menu.
    if (!w || !(w->style & WS_SYSMENU) || w->kind != WindowKind::Dialog) return nullptr;
    if (bRevert) {
        // Back to the default entries; the caller gets no handle, as the system does.
        if (w->systemMenu) DestroyMenuRecord(w->systemMenu);
        // The next call without bRevert finds no menu and builds the default entries anew, under a
        // new handle.
        w->systemMenu = nullptr;
        return nullptr;
    }
    if (!w->systemMenu) w->systemMenu = CreateSystemMenuRecord(hWnd);
    return w->systemMenu;
}

extern "C" BOOL AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    Menu* menu = FindMenu(hMenu);
    if (!menu) return FALSE;
    // A separator drops the id and text it was given, which is why a null text is refused only
    // after this branch.
    if (uFlags & MF_SEPARATOR) {
        menu->items.push_back({uFlags, 0, ""});
        return TRUE;
    }
    if (!lpNewItem) return FALSE;
    menu->items.push_back({uFlags, uIDNewItem, lpNewItem});
    return TRUE;
}

extern "C" int GetMenuItemCount(HMENU hMenu) {
    Menu* menu = FindMenu(hMenu);
    // Separators count too: a new system menu has 3 items.
    return menu ? static_cast<int>(menu->items.size()) : -1;
}

extern "C" UINT GetMenuItemID(HMENU hMenu, int nPos) {
    Menu* menu = FindMenu(hMenu);
    // An invalid position gives 0xFFFFFFFF and a separator gives 0, so the two can be told apart.
    if (!menu || nPos < 0 || static_cast<std::size_t>(nPos) >= menu->items.size()) return static_cast<UINT>(-1);
    const MenuItem& item = menu->items[static_cast<std::size_t>(nPos)];
    return (item.flags & MF_SEPARATOR) ? 0 : static_cast<UINT>(item.id);
}

extern "C" UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
    Menu* menu = FindMenu(hMenu);
    if (!menu) return static_cast<UINT>(-1);
    const MenuItem* item = Item(*menu, uId, uFlags);
    // An enabled entry gives 0. Test for 0xFFFFFFFF, no such item, before looking at single flags,
    // since every bit is set in it.
    return item ? (item->flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) : static_cast<UINT>(-1);
}

extern "C" int GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
    Menu* menu = FindMenu(hMenu);
    if (!menu) return 0;
    const MenuItem* item = Item(*menu, uIDItem, flags);
    if (!item) return 0;
    // Without a buffer the result is the full length in bytes, terminator not counted; with one it
    // is the number of bytes copied, cut at a whole character.
    if (!lpString || cchMax <= 0) return static_cast<int>(item->text.size());
    return CopyNarrow(item->text, lpString, cchMax);
}
