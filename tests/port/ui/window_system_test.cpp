// The window system underneath the dialogs: posting across threads into nested
// modal loops, handle liveness, dialog units and the dialog font.
#include <QFontInfo>
#include <QFontMetrics>
#include <QThread>

#include <atomic>
#include <thread>

#include "korvane_dlg.h"
#include "resource.h"
#include "tests/ui/ui_fixture.h"

namespace ui_test {
namespace {

constexpr UINT WM_NUMBER = WM_USER + 1;

// A dialog on the About template that records the numbers posted to it, and
// whether a message box was up when each arrived.
class CNumberDlg : public CDialog {
public:
    CNumberDlg() : CDialog(IDD_ABOUT) {}
    LRESULT OnNumber(WPARAM wParam, LPARAM) {
        numbers.push_back(static_cast<int>(wParam));
        onUiThread = onUiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        insideBox = insideBox && qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        return 0;
    }
    std::vector<int> numbers;
    bool onUiThread = true;
    bool insideBox = true;

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CNumberDlg, CDialog)
    ON_MESSAGE(WM_NUMBER, OnNumber)
END_MESSAGE_MAP()

using WindowSystemTest = UiTest;

TEST_F(WindowSystemTest, PostsFromAnotherThreadArriveInOrderInsideANestedModalLoop) {
    constexpr int kCount = 2000;
    CNumberDlg dlg;
    std::atomic<int> refused{0};
    RunModal(dlg, [&] {
        HWND target = dlg.m_hWnd;
        boxes.onShow = [&](QMessageBox*) {
            std::thread poster([&] {
                for (int i = 0; i < kCount; ++i)
                    if (!PostMessageA(target, WM_NUMBER, static_cast<WPARAM>(i), 0)) ++refused;
            });
            // Keep the box up until everything arrived (or a generous limit passed).
            QDeadlineTimer limit(10000);
            while (dlg.numbers.size() < static_cast<std::size_t>(kCount) && !limit.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            poster.join();
        };
        MessageBoxA(dlg.m_hWnd, "while posting", "box", MB_OK);
        boxes.onShow = nullptr;
    });
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(dlg.numbers.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(dlg.numbers[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(dlg.onUiThread);
    EXPECT_TRUE(dlg.insideBox);
    EXPECT_EQ(boxes.shown, (std::vector<std::string>{"box: while posting"}));
}

TEST_F(WindowSystemTest, PostingToAWindowThatIsNotLiveFails) {
    EXPECT_FALSE(PostMessageA(nullptr, WM_NUMBER, 0, 0));
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(std::uintptr_t{0x5150}), WM_NUMBER, 0, 0));

    CNumberDlg dlg;
    HWND gone = nullptr;
    RunModal(dlg, [&] {
        gone = dlg.m_hWnd;
        // Still queued when the dialog ends: dropped with the window.
        EXPECT_TRUE(PostMessageA(gone, WM_NUMBER, 7, 0));
        dlg.EndDialog(IDOK);
    });
    Pump();
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_FALSE(PostMessageA(gone, WM_NUMBER, 8, 0));
    EXPECT_TRUE(dlg.numbers.empty());
}

// Pixels = dialog units × base units: cx = (width of A–Za–z / 26 + 1) / 2 and
// cy = the font's height, for the template's 8 point (11 pixel) dialog font.
TEST_F(WindowSystemTest, LaysTheMainDialogOutInDialogUnitsOfAHangulFont) {
    world.QueueTapi(TapiWithLine(world, "listener"));
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        QWidget* dialog = WidgetOf(dlg.m_hWnd);
        QFont font = dialog->font();
        EXPECT_EQ(QFontInfo(font).family(), "NanumGothic");
        EXPECT_EQ(font.pixelSize(), 11);
        QFontMetrics metrics(font);
        EXPECT_TRUE(metrics.inFont(QChar(0xC815)));  // 정

        int cx = (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
        int cy = metrics.height();
        auto px = [](int units, int base, int div) { return (units * base + div / 2) / div; };
        EXPECT_EQ(dialog->size(), QSize(px(278, cx, 4), px(190, cy, 8)));
        QWidget* edit = WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_ADDRESS));
        EXPECT_EQ(edit->geometry(), QRect(px(64, cx, 4), px(13, cy, 8), px(102, cx, 4), px(13, cy, 8)));
        // The three panel buttons share one rectangle.
        QRect call = WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_CALL))->geometry();
        EXPECT_EQ(call, QRect(px(171, cx, 4), px(14, cy, 8), px(64, cx, 4), px(13, cy, 8)));
        EXPECT_EQ(WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_END))->geometry(), call);
        std::printf("dialog font %s %dpx: cx %d, cy %d; main dialog %dx%d px\n",
                    QFontInfo(font).family().toUtf8().constData(), font.pixelSize(), cx, cy, dialog->width(),
                    dialog->height());
    });
    dlg.m_incoming.Shutdown();
}

TEST_F(WindowSystemTest, TheHelpCommandReachesTheApplication) {
    CNumberDlg dlg;
    RunModal(dlg, [&] {
        ASSERT_TRUE(PostMessageA(dlg.m_hWnd, WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0));
        Pump();
    });
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].find("No help"), std::string::npos);
}

}  // namespace
}  // namespace ui_test

static ::testing::Environment* const kApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ui_test::ApplicationEnvironment);
