// A termination signal closes the main dialog as its close box does, with whatever
// box is open above it closed first; a signal while it is closing changes nothing.
#include <QDeadlineTimer>

#include <signal.h>

#include "tests/ui/ui_fixture.h"
// After the window system: it defines what the resource header would.
#include "resource.h"
#include "signal_close.h"

namespace ui_test {
namespace {

// A dialog on the About template that counts what reaches its message map.
class CCountingDlg : public CDialog {
public:
    CCountingDlg() : CDialog(IDD_ABOUT) {}
    void OnClose() {
        ++closes;
        CWnd::OnClose();
    }
    void OnCancel() override {
        ++cancels;
        CDialog::OnCancel();
    }
    int closes = 0;
    int cancels = 0;

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CCountingDlg, CDialog)
    ON_WM_CLOSE()
END_MESSAGE_MAP()

// Runs the event loop until done holds or a generous limit has passed.
bool PumpUntil(const std::function<bool()>& done) {
    QDeadlineTimer limit(5000);
    while (!done() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

enum class Above { Nothing, MessageBox, Dialog };

struct SignalCase {
    const char* name;
    int signal;
    Above above;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalCloseTest : public UiTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    SignalCloseTest() {
        EXPECT_TRUE(korvane::ui::CloseMainWindowOnSignals().ok());
        EXPECT_NE(AfxGetApp(), nullptr);
    }
    ~SignalCloseTest() override {
        if (AfxGetApp()) AfxGetApp()->m_pMainWnd = nullptr;
        // The suite's process ends on these signals again, as any test program does.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    }
};

TEST_P(SignalCloseTest, ClosesTheMainDialogAsItsCloseBoxDoes) {
    const SignalCase& c = GetParam();
    ASSERT_NE(AfxGetApp(), nullptr);
    CCountingDlg main;
    AfxGetApp()->m_pMainWnd = &main;
    auto mainClosed = [&] { return !IsWindowVisible(main.m_hWnd); };
    CCountingDlg nested;
    bool boxClosed = false;

    INT_PTR result = RunModal(main, [&] {
        switch (c.above) {
        case Above::Nothing:
            ASSERT_EQ(0, raise(c.signal));
            EXPECT_TRUE(PumpUntil(mainClosed));
            break;
        case Above::MessageBox:
            boxes.onShow = [&](QMessageBox* box) {
                ASSERT_EQ(0, raise(c.signal));
                EXPECT_TRUE(PumpUntil(mainClosed));
                boxClosed = !box->isVisible();
            };
            MessageBoxA(main.m_hWnd, "open", "box", MB_OKCANCEL);
            boxes.onShow = nullptr;
            EXPECT_TRUE(boxClosed) << "the box was still open";
            break;
        case Above::Dialog:
            EXPECT_EQ(IDCANCEL, RunModal(nested, [&] {
                          ASSERT_EQ(0, raise(c.signal));
                          EXPECT_TRUE(PumpUntil(mainClosed));
                          EXPECT_FALSE(IsWindowVisible(nested.m_hWnd));
                      }));
            EXPECT_EQ(1, nested.closes);
            EXPECT_EQ(1, nested.cancels);
            break;
        }
        // Closing already: another signal is not another close.
        ASSERT_EQ(0, raise(c.signal));
        Pump();
    });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(1, main.closes);
    EXPECT_EQ(1, main.cancels);

    // No dialog at all: nothing to close, and nothing breaks.
    ASSERT_EQ(0, raise(c.signal));
    Pump();
    EXPECT_EQ(1, main.closes);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCloseTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM, Above::Nothing},
                                           SignalCase{"IntOverAMessageBox", SIGINT, Above::MessageBox},
                                           SignalCase{"HupOverANestedDialog", SIGHUP, Above::Dialog}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui_test
