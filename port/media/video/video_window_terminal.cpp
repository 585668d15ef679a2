/*
 * Window state and video frames arrive from other threads and are handed to the UI thread through
 * one shared block. The window setters record their values under a mutex and then run a single
 * routine on the UI thread that brings the widget in line with the whole recorded state. Pushed
 * frames take another path: the newest replaces the one in a single slot, and a repaint is queued
 * unless one is already waiting. Queued work holds the shared block and not the terminal, so it
 * can still run after the terminal is gone.
 */
#include "port/media/video/video_window_terminal.h"

#include <QApplication>

#include <cstring>
#include <cwctype>
#include <new>
#include <functional>

#include "port/base/thread_check.h"
#include "port/media/video/video_widget.h"
#include "ui_thread.h"
#include "window_system.h"

namespace korvane::media::video {

namespace {

// The cast gives null both without an application object and with one that is only a
// QCoreApplication or QGuiApplication; widgets need the full QApplication.
bool HaveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Widget work on the UI thread, waited for.
HRESULT OnUi(const std::function<HRESULT()>& fn) {
    if (!HaveWidgets()) return E_UNEXPECTED;
    return ui::CallOnUiThread(fn);
}

// Null when the handle is not found and also when its window no longer has a widget, so callers
// treat both as an owner that is gone.
QWidget* OwnerWidget(HWND owner) {
    korvane::ui::Window* w = korvane::ui::Find(owner);
    return w != nullptr ? w->widget.data() : nullptr;
}

// UI thread: brings the widget in line with the recorded window state. A widget is made
// when none was yet, or when the program gives the window an owner again after the
// previous owner took the old widget down with it.
void ApplyWindowState(const std::shared_ptr<VideoWindowTerminal::Shared>& shared, bool ownerCall) {
    KORVANE_CHECK_THREAD(ui::OnUiThread(), "the UI thread");
    HWND owner;
    LONG style;
    QRect geometry;
    bool visible;
    {
        // The state is copied out so that the Qt calls below run without windowMutex, and setters
        // on other threads are not held up by widget work.
        std::lock_guard lock(shared->windowMutex);
        owner = shared->owner;
        style = shared->style;
        geometry = QRect(shared->left, shared->top, shared->width, shared->height);
        visible = shared->visible;
    }
    if (shared->widget.isNull()) {
        // Example: the owner is destroyed and takes the widget along. A later put_Visible stops
        // here, while the next put_Owner passes ownerCall as true and gets a new widget with the
        // recorded style, position and visibility.
        if (shared->widgetMade && !ownerCall) return;
        shared->widget = new VideoWidget(shared);  // deleted by the terminal, or by its owner
        shared->widgetMade = true;
    }
    VideoWidget* widget = shared->widget;
    QWidget* parent = owner != nullptr ? OwnerWidget(owner) : nullptr;
    // An owner that has gone shows nothing, rather than a stray top-level window.
    if (owner != nullptr && parent == nullptr) visible = false;
    // Qt hides a widget when its parent is set, so an unchanged parent is left alone to avoid
    // flicker. The geometry comes afterwards because it is relative to the parent, and setVisible
    // comes last to undo that hiding.
    if (widget->parentWidget() != parent) widget->setParent(parent);
    widget->setGeometry(geometry);
    widget->SetBorder((style & WS_BORDER) != 0);
    widget->setVisible(visible);
}

}  // namespace

VideoWindowTerminal* VideoWindowTerminal::Create(std::wstring name) { return new VideoWindowTerminal(std::move(name)); }

VideoWindowTerminal::VideoWindowTerminal(std::wstring name)
    : m_name(std::move(name)), m_shared(std::make_shared<Shared>()) {
    // Off the UI thread the constructor does not wait; the first setter that reaches
    // ApplyWindowState makes the widget instead.
    if (HaveWidgets() && ui::OnUiThread()) ApplyWindowState(m_shared, false);
}

VideoWindowTerminal::~VideoWindowTerminal() {
    // The closure captures the shared block, not this, because it may run after the destructor has
    // returned. The block refers to the widget only through a QPointer, so the widget's own
    // reference to the block makes no cycle.
    ui::PostToUiThread([shared = m_shared] {
        if (shared->widget.isNull()) return;  // never made, or its owner deleted it
        shared->widget->hide();
        delete shared->widget.data();
    });
}

// Each cast selects the base whose vtable the caller will use; the two bases sit at different
// addresses, so a plain conversion of this to void* would not do for both.
void* VideoWindowTerminal::Interface(REFIID riid) {
    if (riid == IID_ITTerminal) return static_cast<ITTerminal*>(this);
    if (riid == IID_IVideoWindow) return static_cast<IVideoWindow*>(this);
    return nullptr;
}

HRESULT VideoWindowTerminal::get_Direction(TERMINAL_DIRECTION* pDirection) {
    return com::WriteOut(pDirection, TD_RENDER);
}

HRESULT VideoWindowTerminal::get_MediaType(LONG* plMediaType) {
    return com::WriteOut(plMediaType, TAPIMEDIATYPE_VIDEO);
}

HRESULT VideoWindowTerminal::get_Name(BSTR* ppName) { return com::CopyOutString(m_name, ppName); }

HRESULT VideoWindowTerminal::put_Owner(OAHWND Owner) {
    HWND owner = reinterpret_cast<HWND>(Owner);
    return OnUi([&] {
        // Checked, recorded and applied in one UI-thread call, so a refused handle leaves the
        // previous owner in place.
        if (owner != nullptr && OwnerWidget(owner) == nullptr) return E_INVALIDARG;
        {
            std::lock_guard lock(m_shared->windowMutex);
            m_shared->owner = owner;
        }
        ApplyWindowState(m_shared, true);
        return S_OK;
    });
}

HRESULT VideoWindowTerminal::put_WindowStyle(LONG WindowStyle) {
    {
        // Recorded before the UI work, so the new style stays on record even when there is no
        // widget to apply it to.
        std::lock_guard lock(m_shared->windowMutex);
        m_shared->style = WindowStyle;
    }
    return OnUi([&] {
        ApplyWindowState(m_shared, false);
        return S_OK;
    });
}

HRESULT VideoWindowTerminal::get_Width(LONG* pWidth) {
    // Answers from the recorded state rather than the widget, so it needs no wait for the UI
    // thread and still works once the widget is gone.
    std::lock_guard lock(m_shared->windowMutex);
    return com::WriteOut(pWidth, m_shared->width);
}

HRESULT VideoWindowTerminal::get_Height(LONG* pHeight) {
    std::lock_guard lock(m_shared->windowMutex);
    return com::WriteOut(pHeight, m_shared->height);
}

HRESULT VideoWindowTerminal::SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) {
    // Both range checks come before the lock, so a refused call changes none of the four values.
    if (Width < 0 || Height < 0 || Width > kMaxFrameSide || Height > kMaxFrameSide) return E_INVALIDARG;
    // Far outside any screen is a caller's mistake, not a position.
    constexpr LONG kMaxOffset = 1 << 20;
    // The limits are inclusive: 1048576 is accepted, 1048577 is not.
    if (Left < -kMaxOffset || Left > kMaxOffset || Top < -kMaxOffset || Top > kMaxOffset) return E_INVALIDARG;
    {
        std::lock_guard lock(m_shared->windowMutex);
        m_shared->left = Left;
        m_shared->top = Top;
        m_shared->width = Width;
        m_shared->height = Height;
    }
    return OnUi([&] {
        ApplyWindowState(m_shared, false);
        return S_OK;
    });
}

HRESULT VideoWindowTerminal::put_Visible(LONG Visible) {
    // OATRUE is -1, so a plain 1 is refused rather than taken as true.
    if (Visible != OATRUE && Visible != OAFALSE) return E_INVALIDARG;
    {
        std::lock_guard lock(m_shared->windowMutex);
        m_shared->visible = Visible == OATRUE;
    }
    return OnUi([&] {
        ApplyWindowState(m_shared, false);
        return S_OK;
    });
}

namespace {

// Whether the frame is a picture of its format; the bytes per pixel of its first plane.
bool IsPicture(const VideoFrame& f, int* bytesPerPixel) {
    if (f.data == nullptr || f.width <= 0 || f.height <= 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
        return false;
    switch (f.format) {
    case PixelFormat::Bgrx:
    case PixelFormat::Rgbx: *bytesPerPixel = 4; break;
    case PixelFormat::Rgb: *bytesPerPixel = 3; break;
    case PixelFormat::I420:
        *bytesPerPixel = 1;
        // Chroma width is rounded up: a picture 175 pixels wide needs 88 bytes in each chroma row.
        if (f.u == nullptr || f.v == nullptr || f.chromaStride < (f.width + 1) / 2) return false;
        break;
    default: return false;
    }
    // An Rgb frame 176 pixels wide needs a stride of at least 528. The right side is positive, so
    // negative strides, as used for bottom-up pictures, are refused.
    return f.stride >= f.width * *bytesPerPixel;
}

// A copy of the frame's pixels that the frame owns, for a pusher that keeps its memory.
bool CopyPixels(VideoFrame& f, int bytesPerPixel) {
    // The planes are packed one after another without row padding. A 5x3 I420 frame takes 15 bytes
    // of luma and two chroma planes of 3x2, 27 bytes in all.
    const std::size_t rowBytes = static_cast<std::size_t>(f.width) * bytesPerPixel;
    const std::size_t chromaRow = static_cast<std::size_t>((f.width + 1) / 2);
    const std::size_t chromaRows = static_cast<std::size_t>((f.height + 1) / 2);
    const bool planar = f.format == PixelFormat::I420;
    std::shared_ptr<std::uint8_t[]> copy(new (std::nothrow)
                                             std::uint8_t[rowBytes * f.height + (planar ? 2 * chromaRow * chromaRows : 0)]);
    if (!copy) return false;
    auto plane = [](std::uint8_t* to, const std::uint8_t* from, std::size_t row, std::size_t rows, int stride) {
        // Row by row, because the source stride may include padding that the copy drops.
        for (std::size_t y = 0; y < rows; ++y) std::memcpy(to + y * row, from + y * static_cast<std::size_t>(stride), row);
        return to + row * rows;
    };
    std::uint8_t* next = plane(copy.get(), f.data, rowBytes, static_cast<std::size_t>(f.height), f.stride);
    // The pointers in f are also the source, so each is replaced only after its plane has been
    // copied.
    f.data = copy.get();
    f.stride = static_cast<int>(rowBytes);
    if (planar) {
        std::uint8_t* v = plane(next, f.u, chromaRow, chromaRows, f.chromaStride);
        plane(v, f.v, chromaRow, chromaRows, f.chromaStride);
        f.u = next;
        f.v = v;
        f.chromaStride = static_cast<int>(chromaRow);
    }
    // The plane pointers are raw addresses inside this block; the owner is what keeps them valid.
    f.owner = std::move(copy);
    return true;
}

}  // namespace

bool VideoWindowTerminal::PushFrame(const VideoFrame& frame) {
    int bytesPerPixel = 0;
    if (!IsPicture(frame, &bytesPerPixel)) return false;
    VideoFrame kept = frame;
    // A frame that has an owner is kept by sharing that owner, without copying pixels.
    if (!kept.owner && !CopyPixels(kept, bytesPerPixel)) return false;  // out of memory
    bool queue = false;
    {
        std::lock_guard lock(m_shared->frameMutex);
        std::swap(m_shared->frame, kept);
        ++m_shared->frameSequence;
        // exchange returns the old flag, so three pushes before the UI thread gets to run queue
        // one repaint, which finds the third frame.
        queue = !std::exchange(m_shared->repaintQueued, true);
    }
    // Relaxed is enough for a plain count; frameMutex is what orders access to the frame itself.
    m_shared->pushed.fetch_add(1, std::memory_order_relaxed);
    if (queue) {
        bool posted = ui::PostToUiThread([shared = m_shared] {
            {
                std::lock_guard lock(shared->frameMutex);
                // Cleared before update(), so a push that comes after this point queues a repaint
                // of its own.
                shared->repaintQueued = false;
            }
            if (!shared->widget.isNull()) shared->widget->update();
        });
        // Without this reset the flag would stay set with nothing queued, and later pushes would
        // never ask for a repaint.
        if (!posted) {
            std::lock_guard lock(m_shared->frameMutex);
            m_shared->repaintQueued = false;
        }
    }
    return true;  // the previous frame (now in kept) is let go here, outside the lock
}

std::uint64_t VideoWindowTerminal::FramesPushed() const { return m_shared->pushed.load(std::memory_order_relaxed); }

std::uint64_t VideoWindowTerminal::FramesPainted() const { return m_shared->painted.load(std::memory_order_relaxed); }

void VideoWindowTerminal::SetPaintObserver(PaintObserver observer) {
    std::lock_guard lock(m_shared->observerMutex);
    m_shared->paintObserver = std::move(observer);
}

QWidget* VideoWindowTerminal::Widget() const { return m_shared->widget.data(); }

bool IsVideoWindowTerminalClass(const OLECHAR* terminalClass) {
    if (terminalClass == nullptr) return false;
    LPOLESTR expected = nullptr;
    if (FAILED(StringFromIID(CLSID_VideoWindowTerm, &expected)) || expected == nullptr) return false;
    bool same = true;
    std::size_t i = 0;
    for (; expected[i] != L'\0'; ++i) {
        // A shorter text stops the loop at its own terminator, so nothing past its end is read.
        if (terminalClass[i] == L'\0' || std::towupper(terminalClass[i]) != std::towupper(expected[i])) {
            same = false;
            break;
        }
    }
    // Having matched all of expected, the text must end here too; trailing characters make it a
    // different class.
    same = same && terminalClass[i] == L'\0';
    CoTaskMemFree(expected);
    return same;
}

HRESULT CreateVideoWindowTerminal(BSTR terminalClass, LONG mediaType, TERMINAL_DIRECTION direction,
                                  ITTerminal** ppTerminal) {
    // The out pointer is cleared before the other arguments are checked, so a caller that gets an
    // error finds null there.
    if (ppTerminal == nullptr) return E_POINTER;
    *ppTerminal = nullptr;
    if (terminalClass == nullptr) return E_POINTER;
    if (!IsVideoWindowTerminalClass(terminalClass) || mediaType != TAPIMEDIATYPE_VIDEO || direction != TD_RENDER)
        return E_INVALIDARG;
    *ppTerminal = VideoWindowTerminal::Create(L"Video Window");
    return S_OK;
}

VideoWindowTerminal* AsVideoWindowTerminal(ITTerminal* terminal) { return dynamic_cast<VideoWindowTerminal*>(terminal); }

}  // namespace korvane::media::video
