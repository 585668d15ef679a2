// Shared set-up of the video suites: one offscreen QApplication for the program,
// owner windows registered with the real window system, and waiting on conditions
// while the UI thread keeps delivering events.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QWidget>

#include <functional>

#include "port/media/video/video_window_terminal.h"
#include "tests/support/offscreen_application.h"
#include "window_system.h"

namespace video_test {

inline QApplication& Application() { return korvane::test_support::OffscreenApplication("video_tests"); }

using ApplicationEnvironment = korvane::test_support::OffscreenApplicationEnvironment;

// Delivers events until pred holds or timeoutMs passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void Pump() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A shown top-level widget with a window handle, standing in for the dialog.
class OwnerWindow {
public:
    OwnerWindow() : m_widget(new QWidget) {
        m_widget->resize(600, 400);
        m_handle = korvane::ui::Register(m_widget, korvane::ui::WindowKind::Dialog, nullptr, 0, 0);
        m_widget->show();
    }
    ~OwnerWindow() { Destroy(); }
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;

    void Destroy() {
        if (m_handle != nullptr && IsWindow(m_handle)) DestroyWindow(m_handle);
        m_handle = nullptr;
    }
    HWND Handle() const { return m_handle; }
    OAHWND Owner() const { return reinterpret_cast<OAHWND>(m_handle); }
    QWidget* Widget() const { return korvane::ui::Find(m_handle) ? m_widget : nullptr; }

private:
    QWidget* m_widget;
    HWND m_handle = nullptr;
};

template <class T>
ULONG RefCount(T* p) {
    p->AddRef();
    return p->Release();
}

// What the widget shows now, painted afresh.
inline QImage Shot(korvane::media::video::VideoWindowTerminal* t) {
    QWidget* w = t->Widget();
    return w != nullptr ? w->grab().toImage() : QImage();
}

class VideoTest : public ::testing::Test {
protected:
    VideoTest() { Application(); }
};

}  // namespace video_test
