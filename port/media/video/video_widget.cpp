/*
 * Paints the latest video frame of a window terminal and reports each newly painted one. The paint
 * handler takes the frame and its sequence number from the shared state under a lock, then draws
 * without it. I420 frames are converted into a cached picture at the screen's pixel size; packed
 * ones are drawn scaled straight from their own memory. The sequence number decides both whether
 * to convert again and whether a paint counts as new.
 */
#include "port/media/video/video_widget.h"

#include <QPainter>

#include "port/base/clock.h"
#include "port/media/video/frame_converter.h"

namespace korvane::media::video {

namespace {

// A view on a packed frame; the frame's owner keeps the pixels.
QImage View(const VideoFrame& f) {
    // Little-endian 0xffRRGGBB words are B, G, R, x in memory.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    QImage::Format format = f.format == PixelFormat::Bgrx   ? QImage::Format_RGB32
                            : f.format == PixelFormat::Rgbx ? QImage::Format_RGBX8888
                                                            : QImage::Format_RGB888;
    // QImage copies nothing here, so the frame must outlive the returned image.
    return QImage(f.data, f.width, f.height, f.stride, format);
}

}  // namespace

VideoWidget::VideoWidget(std::shared_ptr<VideoWindowTerminal::Shared> shared) : m_shared(std::move(shared)) {
    // Every pixel is painted each time: Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

VideoWidget::~VideoWidget() = default;

void VideoWidget::SetBorder(bool border) {
    if (border == m_border) return;
    m_border = border;
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    VideoFrame frame;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(m_shared->frameMutex);
        frame = m_shared->frame;  // holds the pixels; the slot may be refilled meanwhile
        sequence = m_shared->frameSequence;
    }
    QPainter painter(this);
    QRect area = rect();
    if (m_border) {
        painter.fillRect(area, Qt::black);
        area.adjust(1, 1, -1, -1);
    }
    // Returning here leaves the painted count and the observer untouched.
    if (frame.data == nullptr || area.isEmpty()) {
        painter.fillRect(area, Qt::black);
        return;
    }
    if (frame.format == PixelFormat::I420) {
        const qreal ratio = devicePixelRatioF();
        // Device pixels, so drawing needs no second scaling: a 202x102 widget with a border leaves
        // 200x100, which at ratio 1.5 makes a 300x150 picture.
        const QSize size = (QSizeF(area.size()) * ratio).toSize();
        if (m_picture.size() != size || m_picture.devicePixelRatio() != ratio) {
            m_picture = QImage(size, QImage::Format_RGB32);
            m_picture.setDevicePixelRatio(ratio);
            // The new image's pixels are uninitialised; the reset makes the check below convert
            // even a frame already shown.
            m_pictureSequence = 0;
        }
        if (m_picture.isNull()) {  // out of memory
            painter.fillRect(area, Qt::black);
            return;
        }
        if (m_pictureSequence != sequence) {
            if (!m_converter) m_converter = std::make_unique<FrameConverter>();
            m_converter->Convert(frame, m_picture.bits(), m_picture.width(), m_picture.height(),
                                 static_cast<int>(m_picture.bytesPerLine()));
            m_pictureSequence = sequence;
        }
        painter.drawImage(area.topLeft(), m_picture);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(area, View(frame));
    }
    // Repaints of the same frame, as after a border change, are not counted or reported again.
    if (sequence != m_lastPainted) {
        m_lastPainted = sequence;
        m_shared->painted.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t paintedNs = base::MonotonicNs();
        VideoWindowTerminal::PaintObserver observer;
        {
            // Copied so that the observer runs without the lock held.
            std::lock_guard lock(m_shared->observerMutex);
            observer = m_shared->paintObserver;
        }
        if (observer) observer(frame, paintedNs);
    }
}

}  // namespace korvane::media::video
