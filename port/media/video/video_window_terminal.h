// The video window terminal: a render terminal that is also a video window. It owns a
// Qt widget that paints the newest frame the pipelines push; the program places the
// window inside its dialog through IVideoWindow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "port/com/com_object.h"
#include "port/media/video/video_frame.h"
#include "tapi.h"
#include "video_window.h"

class QWidget;

namespace korvane::media::video {

// The size a window has until it is placed.
inline constexpr int kDefaultWindowWidth = 176;
inline constexpr int kDefaultWindowHeight = 144;

// The last release hides and deletes the widget on the UI thread, without waiting.
class VideoWindowTerminal final : public com::ComObject<VideoWindowTerminal, ITTerminal, IVideoWindow> {
public:
    // A new terminal with one reference. The widget is made on the UI thread when the
    // window is first used (at once when created there).
    static VideoWindowTerminal* Create(std::wstring name);

    void* Interface(REFIID riid);

    // ITTerminal: TD_RENDER, TAPIMEDIATYPE_VIDEO and the name given at creation.
    HRESULT get_Direction(TERMINAL_DIRECTION* pDirection) override;
    HRESULT get_MediaType(LONG* plMediaType) override;
    HRESULT get_Name(BSTR* ppName) override;

    // IVideoWindow. Any thread; the widget work runs on the UI thread, and a caller on
    // another thread waits for it (so the UI thread must not be waiting for that caller).
    // E_UNEXPECTED when there is no QApplication.
    // Owner: a live window handle (its widget becomes the parent) or 0 (no parent);
    // anything else is E_INVALIDARG.
    HRESULT put_Owner(OAHWND Owner) override;
    // WS_BORDER draws a one-pixel frame around the picture; other bits are kept, unused.
    HRESULT put_WindowStyle(LONG WindowStyle) override;
    HRESULT get_Width(LONG* pWidth) override;
    HRESULT get_Height(LONG* pHeight) override;
    // In the owner's client coordinates; width and height in [0, kMaxFrameSide].
    HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    // OATRUE or OAFALSE.
    HRESULT put_Visible(LONG Visible) override;

    // The frame sink. Any thread, never blocks on the UI thread: the frame goes into the
    // one newest-frame slot (kept by its owner when it has one, copied otherwise) and at
    // most one repaint is queued at a time. Nothing is converted here: the widget converts
    // a frame once, to its own size and the form it paints, and only when it is shown.
    // False for a frame that is not a valid picture (nothing changes then).
    bool PushFrame(const VideoFrame& frame);

    // Frames accepted by PushFrame, and new frames the widget has painted so far.
    std::uint64_t FramesPushed() const;
    std::uint64_t FramesPainted() const;

    // Called on the UI thread each time the widget paints a new frame, with the frame as
    // it was pushed (at its own size, before conversion; valid during the call) and the
    // paint time on CLOCK_MONOTONIC in ns; for measuring what reaches the screen. Empty:
    // none. Any thread.
    using PaintObserver = std::function<void(const VideoFrame& frame, std::int64_t paintedNs)>;
    void SetPaintObserver(PaintObserver observer);

    // UI thread only: the widget, null before it is made and after it is gone.
    QWidget* Widget() const;

    struct Shared;

private:
    explicit VideoWindowTerminal(std::wstring name);
    ~VideoWindowTerminal();
    friend class com::ComObject<VideoWindowTerminal, ITTerminal, IVideoWindow>;

    const std::wstring m_name;
    std::shared_ptr<Shared> m_shared;
};

// Whether a terminal class text names the video window terminal: the class id in
// braces, as StringFromIID writes it (letters in any case).
bool IsVideoWindowTerminalClass(const OLECHAR* terminalClass);

// What ITTerminalSupport::CreateTerminal does for the video window class: E_POINTER for
// null pointers, E_INVALIDARG for another class, a media type other than video or a
// direction other than TD_RENDER; otherwise S_OK and a new terminal with one reference.
HRESULT CreateVideoWindowTerminal(BSTR terminalClass, LONG mediaType, TERMINAL_DIRECTION direction,
                                  ITTerminal** ppTerminal);

// The video window terminal behind a terminal pointer, null for any other terminal.
VideoWindowTerminal* AsVideoWindowTerminal(ITTerminal* terminal);

}  // namespace korvane::media::video
