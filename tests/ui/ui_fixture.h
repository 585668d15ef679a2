// Shared set-up of the UI suites: one offscreen QApplication per process, the
// telephony double behind CoCreateInstance, message boxes answered and
// recorded, and helpers that drive a dialog from inside its modal loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "class_registry.h"
#include "fakes.h"
#include "framework.h"
#include "shared.h"
#include "tapi.h"
#include "tests/support/offscreen_application.h"
#include "window_system.h"
#include "world.h"

namespace ui_test {

// The program's one QApplication (see OffscreenApplication), in the C.UTF-8 locale.
inline QApplication& Application() {
    return korvane::test_support::OffscreenApplication("ui_tests", [] { std::setlocale(LC_ALL, "C.UTF-8"); });
}

using ApplicationEnvironment = korvane::test_support::OffscreenApplicationEnvironment;

// Delivers everything posted so far, and what that posts in turn.
inline void Pump() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

inline QWidget* WidgetOf(HWND h) {
    korvane::ui::Window* w = korvane::ui::Find(h);
    return w ? w->widget.data() : nullptr;
}

// Answers every message box shortly after it opens, remembering "caption: text".
class BoxAnswerer {
public:
    BoxAnswerer() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || handled_.contains(box)) continue;
                handled_.push_back(box);
                shown.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
                if (onShow) onShow(box);
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start();
    }
    std::vector<std::string> shown;
    std::function<void(QMessageBox*)> onShow;

private:
    QTimer timer_;
    QList<QMessageBox*> handled_;
};

// Runs body inside the dialog's modal loop once the dialog is up, then ends
// the dialog with IDCANCEL unless the body ended it. DoModal's result.
inline INT_PTR RunModal(CDialog& dlg, const std::function<void()>& body) {
    bool ran = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* w = WidgetOf(dlg.m_hWnd);
        if (ran || !w || !w->isVisible() || QApplication::activeModalWidget() != w) return;
        ran = true;
        poll.stop();
        body();
        if (IsWindowVisible(dlg.m_hWnd)) dlg.EndDialog(IDCANCEL);
    });
    poll.start();
    INT_PTR result = dlg.DoModal();
    EXPECT_TRUE(ran) << "the dialog never came up";
    return result;
}

// The top-level window with this caption that is up now, if any.
inline QWidget* OpenWindowTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

// A TAPI object with one line that takes calls by e-mail name with audio and video.
inline tapi_double::FakeTapi* TapiWithLine(tapi_double::World& world, const std::string& name) {
    auto* tapi = world.NewTapi(name);
    auto* line = world.NewAddress(name + ".line", LINEADDRESSTYPE_EMAILNAME | LINEADDRESSTYPE_IPADDRESS,
                                  TAPIMEDIATYPE_AUDIO | TAPIMEDIATYPE_VIDEO);
    line->AddDevices();
    tapi->addresses.push_back(line);
    return tapi;
}

// Constructed first, so that every member of a fixture finds the application.
struct ApplicationFirst {
    ApplicationFirst() { Application(); }
};

class UiTest : public ::testing::Test, private ApplicationFirst {
protected:
    UiTest() {
        g_hMainWnd = nullptr;
        g_pCurrentCall = nullptr;
        world.InstallTapiClass();
    }
    ~UiTest() override {
        korvane::com::RevokeClassFactory(CLSID_TAPI);
        g_hMainWnd = nullptr;
        g_pCurrentCall = nullptr;
    }

    tapi_double::World world;
    BoxAnswerer boxes;
};

}  // namespace ui_test
