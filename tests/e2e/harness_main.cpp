// Korvane with a scripted user: the real application, dialog and telephony
// service, driven by one command per line on standard input, each answered by
// one line on standard output. Test-only; the program itself reads no commands.
//
//   type <text>             replaces the destination box's text by typing it
//   click CALL|ANSWER|END   clicks the button (error when it is not shown)
//   panel                   the shown buttons, e.g. "panel CALL" or "panel none"
//   wait-panel <p> <ms>     "panel <p>" once the panel shows p, else "timeout panel <now>"
//   boxes                   "boxes <n>" and, tab-separated, "<caption>: <text>" of each
//                           message box shown so far (each is answered OK at once)
//   windows                 "windows <n>" and, tab-separated, "x,y wxh painted|black" of each
//                           video window shown in the dialog (client coordinates), left to right
//   quit                    Escape on the dialog; the program then ends as it would
//
// "ready" is printed once the dialog is up. End of input is taken as quit;
// SIGTERM, SIGINT and SIGHUP close the dialog as they do in the program. The
// service names its line on standard error itself.
#include <QAbstractButton>
#include <QImage>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <deque>
#include <string>

#include "entry.h"
#include "framework.h"
#include "port/media/video/video_widget.h"
#include "port/telephony/service.h"
#include "resource.h"
#include "signal_close.h"
#include "window_system.h"

namespace {

struct Button {
    int id;
    const char* name;
};
constexpr Button kPanel[] = {{IDC_CALL, "CALL"}, {IDC_ANSWER, "ANSWER"}, {IDC_END, "END"}};

void Reply(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string OneLine(QString text) {
    text.replace('\t', ' ').replace('\r', ' ').replace('\n', ' ');
    return text.toStdString();
}

class Driver : public QObject {
public:
    Driver() {
        ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        m_input = new QSocketNotifier(0, QSocketNotifier::Read, this);
        connect(m_input, &QSocketNotifier::activated, this, [this] { ReadInput(); });
        // Message boxes run their own modal loop, often inside a click this
        // driver made. A timer of their own answers them: Qt does not fire a
        // timer again while its handler is still running.
        m_boxTimer.setInterval(10);
        connect(&m_boxTimer, &QTimer::timeout, this, [this] { AnswerBoxes(); });
        m_boxTimer.start();
        m_tick.setInterval(10);
        connect(&m_tick, &QTimer::timeout, this, [this] { Tick(); });
        m_tick.start();
    }

private:
    HWND Dialog() const {
        CWinApp* app = AfxGetApp();
        HWND h = app && app->m_pMainWnd ? app->m_pMainWnd->GetSafeHwnd() : nullptr;
        return korvane::ui::Find(h) ? h : nullptr;
    }

    QWidget* Control(int id) const {
        HWND dlg = Dialog();
        korvane::ui::Window* w = dlg ? korvane::ui::Find(GetDlgItem(dlg, id)) : nullptr;
        return w ? w->widget.data() : nullptr;
    }

    std::string Panel() const {
        std::string out;
        for (const Button& b : kPanel) {
            QWidget* w = Control(b.id);
            if (!w || !w->isVisible()) continue;
            if (!out.empty()) out += "+";
            out += b.name;
        }
        return out.empty() ? "none" : out;
    }

    // The video windows placed in the dialog, and whether each shows a picture
    // (any pixel that is not black), read back from what it paints.
    std::string Windows() const {
        HWND dlg = Dialog();
        korvane::ui::Window* w = dlg ? korvane::ui::Find(dlg) : nullptr;
        if (!w || !w->widget) return "windows 0";
        std::vector<QWidget*> shown;
        for (QWidget* child : w->widget->findChildren<QWidget*>())
            if (dynamic_cast<korvane::media::video::VideoWidget*>(child) && child->isVisible()) shown.push_back(child);
        std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        std::string out = "windows " + std::to_string(shown.size());
        for (QWidget* v : shown) {
            QImage picture = v->grab().toImage();
            bool painted = false;
            // Inside the border only.
            for (int y = 2; y < picture.height() - 2 && !painted; y += 3)
                for (int x = 2; x < picture.width() - 2 && !painted; x += 3)
                    painted = (picture.pixel(x, y) & 0xFFFFFF) != 0;
            out += "\t" + std::to_string(v->x()) + "," + std::to_string(v->y()) + " " + std::to_string(v->width()) +
                   "x" + std::to_string(v->height()) + (painted ? " painted" : " black");
        }
        return out;
    }

    void ReadInput() {
        char chunk[4096];
        bool eof = false;
        for (;;) {
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n > 0) {
                m_buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                m_input->setEnabled(false);
                eof = true;
            }
            break;
        }
        for (size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
            m_pending.push_back(m_buffer.substr(0, nl));
            m_buffer.erase(0, nl + 1);
        }
        // Whoever drove us is gone: the program ends as on Escape.
        if (eof && !m_quitting) m_pending.push_back("quit");
        Run();
    }

    void Tick() {
        if (!m_ready && Dialog() && Control(IDC_CALL) && Control(IDC_CALL)->isVisible()) {
            m_ready = true;
            Reply("ready");
        }
        if (m_waitFor.empty()) {
            Run();
            return;
        }
        std::string now = Panel();
        if (now == m_waitFor) {
            Reply("panel " + now);
        } else if (std::chrono::steady_clock::now() >= m_deadline) {
            Reply("timeout panel " + now);
        } else {
            return;
        }
        m_waitFor.clear();
        Run();
    }

    void AnswerBoxes() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || m_answered.contains(box)) continue;
            m_answered.push_back(box);
            m_boxes.push_back(OneLine(box->windowTitle() + ": " + box->text()));
            box->done(QMessageBox::Ok);
        }
    }

    // Runs queued commands until one has to wait for the panel, or for the
    // dialog. One at a time: a click may run a nested loop (a message box) in
    // which input and timers keep arriving.
    void Run() {
        if (m_busy) return;
        m_busy = true;
        while (m_waitFor.empty() && m_ready && !m_pending.empty()) {
            std::string line = m_pending.front();
            m_pending.pop_front();
            Execute(line);
        }
        m_busy = false;
    }

    void Execute(const std::string& line) {
        size_t sp = line.find(' ');
        std::string verb = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        if (verb == "type") {
            auto* edit = qobject_cast<QLineEdit*>(Control(IDC_ADDRESS));
            if (!edit) return Reply("error no destination box");
            edit->setFocus();
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Delete);
            QTest::keyClicks(edit, QString::fromStdString(arg));
            Reply("typed " + edit->text().toStdString());
        } else if (verb == "click") {
            for (const Button& b : kPanel) {
                if (arg != b.name) continue;
                auto* button = qobject_cast<QAbstractButton*>(Control(b.id));
                if (!button || !button->isVisible()) return Reply("error " + arg + " is not shown");
                QTest::mouseClick(button, Qt::LeftButton);
                return Reply("clicked " + arg);
            }
            Reply("error no button " + arg);
        } else if (verb == "panel") {
            Reply("panel " + Panel());
        } else if (verb == "wait-panel") {
            size_t sp2 = arg.find(' ');
            bool ok = false;
            qint64 ms = QString::fromStdString(arg.substr(sp2 == std::string::npos ? arg.size() : sp2 + 1))
                            .toLongLong(&ok);
            if (sp2 == std::string::npos || !ok || ms < 0) return Reply("error usage: wait-panel <panel> <ms>");
            m_waitFor = arg.substr(0, sp2);
            m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        } else if (verb == "windows") {
            Reply(Windows());
        } else if (verb == "boxes") {
            std::string out = "boxes " + std::to_string(m_boxes.size());
            for (const std::string& b : m_boxes) out += "\t" + b;
            Reply(out);
        } else if (verb == "quit") {
            HWND dlg = Dialog();
            if (!dlg) return Reply("error no dialog");
            QTest::keyClick(korvane::ui::Find(dlg)->widget.data(), Qt::Key_Escape);
            m_quitting = true;
            Reply("quitting");
        } else {
            Reply("error unknown command " + verb);
        }
    }

    QSocketNotifier* m_input = nullptr;
    QTimer m_boxTimer;
    QTimer m_tick;
    std::string m_buffer;
    std::deque<std::string> m_pending;
    bool m_ready = false;
    bool m_quitting = false;
    bool m_busy = false;
    std::string m_waitFor;
    std::chrono::steady_clock::time_point m_deadline;
    std::vector<std::string> m_boxes;
    QList<QPointer<QMessageBox>> m_answered;
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the program's own main: signals close the dialog.
    if (korvane::base::Status caught = korvane::ui::CloseMainWindowOnSignals(); !caught)
        std::fprintf(stderr, "%s\n", caught.error().c_str());
    korvane::telephony::RegisterTapiClass();
    korvane::ui::AtShutdown(korvane::telephony::ShutdownService);
    int status;
    {
        Driver driver;
        status = korvane::ui::RunApplication();
    }
    korvane::ui::ShutdownServices();
    return status;
}
