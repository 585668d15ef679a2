/*
 * Runs the application object through to its exit status, and keeps a list of closing work that
 * main has carried out afterwards.
 */
#include "entry.h"

#include <QEventLoop>

#include <vector>

#include "framework.h"
#include "port/base/log.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

std::vector<std::function<void()>>& ShutdownWork() {
    static std::vector<std::function<void()>> work;
    return work;
}

}  // namespace

int RunApplication() {
    CWinApp* app = AfxGetApp();
    if (!app) {
        base::Log(base::Level::Error, "", "no application object");
        return 1;
    }
    if (app->InitInstance()) {
        // The application asked for a message loop: it runs while its main window lives.
        if (CWnd* main = app->m_pMainWnd; main && Find(main->GetSafeHwnd())) {
            QEventLoop loop;
            // The loop follows the widget's destruction, so merely hiding the main window does not
            // end it.
            QObject::connect(Find(main->GetSafeHwnd())->widget.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    return app->ExitInstance();
}

void AtShutdown(std::function<void()> fn) { ShutdownWork().push_back(std::move(fn)); }

void ShutdownServices() {
    auto& work = ShutdownWork();
    // Each entry leaves the list before it runs, so work may register more work, which then runs
    // next.
    while (!work.empty()) {
        auto fn = std::move(work.back());
        work.pop_back();
        if (fn) fn();
    }
}

}  // namespace korvane::ui
