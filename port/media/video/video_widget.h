// The widget of a video window terminal and the state the terminal shares with it and
// with the repaints it queues. Internal to the video window terminal.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "port/media/video/video_window_terminal.h"
#include "win32.h"

namespace korvane::media::video {

class VideoWidget;

struct VideoWindowTerminal::Shared {
    // The window as the program last set it; guarded by windowMutex, any thread.
    std::mutex windowMutex;
    HWND owner = nullptr;
    LONG style = 0;
    int left = 0;
    int top = 0;
    int width = kDefaultWindowWidth;
    int height = kDefaultWindowHeight;
    bool visible = false;

    // The newest frame, with its owner; guarded by frameMutex, any thread.
    std::mutex frameMutex;
    VideoFrame frame;
    std::uint64_t frameSequence = 0;
    bool repaintQueued = false;

    // Guarded by observerMutex; called on the UI thread.
    std::mutex observerMutex;
    VideoWindowTerminal::PaintObserver paintObserver;

    std::atomic<std::uint64_t> pushed{0};
    std::atomic<std::uint64_t> painted{0};

    // UI thread only. widgetMade stays true once a widget existed, so that a widget its
    // owner took down is not silently remade by a later setter.
    QPointer<VideoWidget> widget;
    bool widgetMade = false;
};

class FrameConverter;

class VideoWidget final : public QWidget {
public:
    explicit VideoWidget(std::shared_ptr<VideoWindowTerminal::Shared> shared);
    ~VideoWidget() override;

    void SetBorder(bool border);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<VideoWindowTerminal::Shared> m_shared;
    bool m_border = false;
    std::uint64_t m_lastPainted = 0;
    // The last frame as painted, converted once: repaints without a new frame (exposure,
    // a border) only draw it again.
    QImage m_picture;
    std::uint64_t m_pictureSequence = 0;
    std::unique_ptr<FrameConverter> m_converter;
};

}  // namespace korvane::media::video
