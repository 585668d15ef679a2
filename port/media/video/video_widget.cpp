#include "port/media/video/video_widget.h"

#include <QPainter>

#include <time.h>

namespace korvane::media::video {

VideoWidget::VideoWidget(std::shared_ptr<VideoWindowTerminal::Shared> shared) : m_shared(std::move(shared)) {
    // Every pixel is painted each time: Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoWidget::SetBorder(bool border) {
    if (border == m_border) return;
    m_border = border;
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QImage frame;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(m_shared->frameMutex);
        frame = m_shared->frame;  // shares the pixels; the slot may be refilled meanwhile
        sequence = m_shared->frameSequence;
    }
    QPainter painter(this);
    QRect area = rect();
    if (m_border) {
        painter.fillRect(area, Qt::black);
        area.adjust(1, 1, -1, -1);
    }
    if (frame.isNull()) {
        painter.fillRect(area, Qt::black);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(area, frame);
    if (sequence != m_lastPainted) {
        m_lastPainted = sequence;
        m_shared->painted.fetch_add(1, std::memory_order_relaxed);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        VideoWindowTerminal::PaintObserver observer;
        {
            std::lock_guard lock(m_shared->observerMutex);
            observer = m_shared->paintObserver;
        }
        if (observer) observer(frame, std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
    }
}

}  // namespace korvane::media::video
