#include "signal_close.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework.h"
#include "window_system.h"

namespace korvane::ui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the UI thread. Never closed: a signal may come at
// any time until the process is gone.
int g_wake[2] = {-1, -1};

void OnSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe already holds a request to close.
    [[maybe_unused]] ssize_t written = ::write(g_wake[1], &byte, 1);
    errno = saved;
}

// As the window's own close box would: our dialogs hear WM_CLOSE, a message box is
// answered as Escape answers it.
void CloseAsItsCloseBox(QWidget* widget) {
    if (HWND h = HandleOf(widget)) {
        SendMessageA(h, WM_CLOSE, 0, 0);
    } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        dialog->reject();
    } else {
        widget->close();
    }
}

HWND MainDialog() {
    CWnd* main = AfxGetMainWnd();
    return main != nullptr && Find(main->GetSafeHwnd()) ? main->GetSafeHwnd() : nullptr;
}

void CloseMainWindow() {
    // A modal loop ends only once the loops opened inside it have: the boxes above the
    // main dialog go first, innermost first. One that stays open stops the walk.
    for (;;) {
        QPointer<QWidget> top = QApplication::activeModalWidget();
        Window* main = Find(MainDialog());
        if (top == nullptr || (main != nullptr && top == main->widget)) break;
        CloseAsItsCloseBox(top);
        if (QApplication::activeModalWidget() == top) break;
    }
    // Already ended: the program is on its way out.
    Window* main = Find(MainDialog());
    if (main != nullptr && !main->dialogEnded) SendMessageA(main->handle, WM_CLOSE, 0, 0);
}

void TakeRequests() {
    unsigned char bytes[64];
    while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
    }
    CloseMainWindow();
}

}  // namespace

base::Status CloseMainWindowOnSignals() {
    if (!OnUiThread()) return base::Fail("signals: not on the UI thread");
    if (g_wake[0] < 0) {
        if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return base::Fail(std::string("signals: no pipe: ") + std::strerror(errno));
        // Owned by the application: nothing is read once it has gone.
        auto* notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { TakeRequests(); });
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls carry on as if no signal had come.
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        if (::sigaction(sig, &action, nullptr) != 0)
            return base::Fail(std::string("signals: ") + std::strerror(errno));
    return {};
}

}  // namespace korvane::ui
