// Icons from the icon groups, system metrics, paint contexts and drawing.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "resources/resources.h"
#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

// One icon group, its images decoded. Loaded icons are shared and live until
// the process ends, as the system's shared icons do.
struct Icon {
    // In the order of the group's directory, each in Format_ARGB32. LoadGroup never hands out an
    // Icon with this list empty.
    std::vector<QImage> images;
};

// Guards the icon map. Icons() and IsIcon() do not take it themselves, so their callers must hold
// it; it is not recursive.
std::mutex g_iconMutex;
// An HICON is the address of the Icon owned here. Entries are not erased, so a handle stays valid
// once given out.
std::map<korvane::res::NameOrId, std::unique_ptr<Icon>>& Icons() {
    static std::map<korvane::res::NameOrId, std::unique_ptr<Icon>> icons;
    return icons;
}
// Compares addresses and does not dereference h, so an unknown handle is simply not found.
bool IsIcon(HICON h) {
    for (const auto& [key, icon] : Icons())
        if (reinterpret_cast<HICON>(icon.get()) == h) return true;
    return false;
}

// Follows the group's directory to the separate icon resources and decodes each. An image that is
// absent or cannot be decoded is skipped, so one PNG entry does not cost the group its other
// sizes; the result is null only when no image is left.
std::unique_ptr<Icon> LoadGroup(const korvane::res::NameOrId& name) {
    const auto& all = korvane::res::LinkedResources();
    const auto* group = korvane::res::FindResource(all, std::uint16_t{korvane::res::kTypeGroupIcon}, name);
    if (!group) return nullptr;
    auto entries = korvane::res::ParseGroupIcon(group->data);
    if (!entries) return nullptr;
    auto icon = std::make_unique<Icon>();
    for (const auto& entry : *entries) {
        const auto* image = korvane::res::FindResource(all, std::uint16_t{korvane::res::kTypeIcon}, entry.iconId);
        if (!image) continue;
        auto decoded = korvane::res::DecodeIconImage(image->data);
        if (!decoded || decoded->width <= 0 || decoded->height <= 0) continue;
        QImage img(decoded->width, decoded->height, QImage::Format_ARGB32);
        // Copies row by row because scanLine() knows where QImage places each row. Both sides hold
        // a pixel as a 32-bit 0xAARRGGBB value, so no conversion is needed.
        for (int y = 0; y < img.height(); ++y)
            std::memcpy(img.scanLine(y), decoded->argb.data() + static_cast<std::size_t>(y) * img.width(),
                        static_cast<std::size_t>(img.width()) * 4);
        icon->images.push_back(std::move(img));
    }
    if (icon->images.empty()) return nullptr;
    return icon;
}

// A paint context: on the widget during its paint event, else on a scratch
// image (Qt paints widgets only from their paint event), and the widget is
// scheduled for a real paint.
struct DeviceContext {
    HWND window = nullptr;
    // Declared before the painter so that it is destroyed after it: a QPainter must not outlive
    // the image it draws on.
    QImage scratch;
    std::unique_ptr<QPainter> painter;
};
// The contexts between BeginPaint and EndPaint. The set holds raw owning pointers: BeginPaint
// releases a context into it and EndPaint takes it back and deletes it.
std::set<DeviceContext*> g_contexts;
// The widget whose paint event is running, as set by PaintScope, or null outside one. BeginPaint
// uses it to decide where to draw.
QWidget* g_painting = nullptr;

// Looks the pointer value up before anyone dereferences it, so a handle already ended gives null.
DeviceContext* FindContext(HDC hdc) {
    auto* dc = reinterpret_cast<DeviceContext*>(hdc);
    return g_contexts.count(dc) ? dc : nullptr;
}

}  // namespace

QImage IconImage(HICON icon, int size) {
    std::lock_guard lock(g_iconMutex);
    if (!IsIcon(icon)) return {};
    const auto& images = reinterpret_cast<Icon*>(icon)->images;
    // The image of exactly that size with the most colours, else the smallest
    // larger one scaled down, else the largest scaled up.
    const QImage* best = nullptr;
    // Asked for 32 with widths 16, 64 and 48, this takes 16, replaces it with the larger 64, then
    // with 48 as the nearer larger one. Once an exact width is held, other widths are passed over.
    for (const auto& img : images) {
        if (img.width() == size) {
            if (!best || best->width() != size || img.depth() >= best->depth()) best = &img;
        } else if (!best || best->width() != size) {
            bool larger = img.width() > size;
            bool bestLarger = best && best->width() > size;
            if (!best || (larger && (!bestLarger || img.width() < best->width())) ||
                (!larger && !bestLarger && img.width() > best->width()))
                best = &img;
        }
    }
    if (!best) return {};
    // The choice went by width alone, so the height is checked too. An image that is not square is
    // stretched to fill the square.
    if (best->width() == size && best->height() == size) return *best;
    return best->scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QIcon WindowIcon(HICON big, HICON small) {
    QIcon icon;
    for (HICON h : {big, small}) {
        std::vector<QImage> images;
        {
            std::lock_guard lock(g_iconMutex);
            if (!h || !IsIcon(h)) continue;
            // Copies the list so that the pixmap conversion below runs without the lock. QImage
            // shares its pixels, so the copy is cheap.
            images = reinterpret_cast<Icon*>(h)->images;
        }
        for (const auto& img : images) icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}

// Keeps the earlier widget so that nested scopes restore it in reverse order.
PaintScope::PaintScope(QWidget* widget) : previous_(g_painting) { g_painting = widget; }
PaintScope::~PaintScope() { g_painting = previous_; }

// Needs a context that BeginPaint returned and EndPaint has not yet closed; otherwise it does
// nothing.
void EraseBackground(HWND hWnd, HDC hdc) {
    Window* w = Find(hWnd);
    DeviceContext* dc = FindContext(hdc);
    if (!w || !dc || !dc->painter) return;
    dc->painter->fillRect(w->widget->rect(), w->widget->palette().window());
}

}  // namespace korvane::ui

using namespace korvane::ui;

extern "C" int GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case 0:  // SM_CXSCREEN
    case 1: {  // SM_CYSCREEN
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return 0;
        return nIndex == 0 ? screen->geometry().width() : screen->geometry().height();
    }
    default:
        return 0;
    }
}

// Repeated calls for one key return the same handle. The first call decodes the group while
// holding the lock; a failure is not remembered, so the next call tries again. A null module is
// refused here, unlike in FindResourceA.
extern "C" HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    if (hInstance != ThisModule() || !lpIconName) return nullptr;
    korvane::res::NameOrId key;
    if (IS_INTRESOURCE(lpIconName)) key = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(lpIconName));
    else key = QString::fromUtf8(lpIconName).toUpper().toStdU16String();
    std::lock_guard lock(g_iconMutex);
    auto& icons = Icons();
    auto it = icons.find(key);
    if (it == icons.end()) {
        auto loaded = LoadGroup(key);
        if (!loaded) return nullptr;
        it = icons.emplace(key, std::move(loaded)).first;
    }
    return reinterpret_cast<HICON>(it->second.get());
}

extern "C" BOOL IsIconic(HWND hWnd) {
    Window* w = Find(hWnd);
    // A child widget has no minimized state of its own, so it answers FALSE.
    return w && w->widget->isWindow() && w->widget->isMinimized();
}

extern "C" BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    Window* w = Find(hWnd);
    if (!w || !lpRect) return FALSE;
    *lpRect = RECT{0, 0, w->widget->width(), w->widget->height()};
    return TRUE;
}

extern "C" HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint) {
    Window* w = Find(hWnd);
    if (!w || !lpPaint) return nullptr;
    auto dc = std::make_unique<DeviceContext>();
    dc->window = hWnd;
    QWidget* widget = w->widget;
    if (g_painting == widget) {
        dc->painter = std::make_unique<QPainter>(widget);
    } else {
        // A QImage with a zero side is null and cannot be painted on, hence the minimum of 1 for a
        // collapsed widget.
        dc->scratch = QImage(std::max(1, widget->width()), std::max(1, widget->height()), QImage::Format_ARGB32);
        dc->painter = std::make_unique<QPainter>(&dc->scratch);
        // The scratch drawing is thrown away at EndPaint; the queued paint event is what gives the
        // window its chance to draw on screen.
        widget->update();
    }
    HDC hdc = reinterpret_cast<HDC>(dc.get());
    // Ownership passes to the set here, so each successful BeginPaint needs its EndPaint to free
    // the context.
    g_contexts.insert(dc.release());
    *lpPaint = PAINTSTRUCT{hdc, FALSE, RECT{0, 0, widget->width(), widget->height()}};
    return hdc;
}

extern "C" BOOL EndPaint(HWND, const PAINTSTRUCT* lpPaint) {
    if (!lpPaint) return FALSE;
    DeviceContext* dc = FindContext(lpPaint->hdc);
    if (!dc) return FALSE;
    // Removed before it is deleted, so a second EndPaint with the same structure finds nothing and
    // returns FALSE.
    g_contexts.erase(dc);
    std::unique_ptr<DeviceContext> owned(dc);
    owned->painter->end();
    return TRUE;
}

extern "C" BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    DeviceContext* dc = FindContext(hDC);
    if (!dc || !dc->painter) return FALSE;
    int size = GetSystemMetrics(SM_CXICON);
    // IconImage takes the icon lock itself, so it must not be held here. An unknown icon comes
    // back as a null image.
    QImage image = IconImage(hIcon, size);
    if (image.isNull()) return FALSE;
    dc->painter->drawImage(QRect(X, Y, size, GetSystemMetrics(SM_CYICON)), image);
    return TRUE;
}
