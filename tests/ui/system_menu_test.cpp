// The system menu, the About box it opens and the minimised icon.
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "korvane_dlg.h"
#include "resource.h"
#include "ui_fixture.h"

// The minimised-icon test scripts the client rectangle and watches DrawIcon;
// the link wraps both for this program.
extern "C" BOOL __real_GetClientRect(HWND hWnd, LPRECT lpRect);
extern "C" BOOL __real_DrawIcon(HDC hDC, int X, int Y, HICON hIcon);

namespace ui_test {
namespace {

// One record per DrawIcon call, filled in by the wrapper at the end; `drawn` keeps what the real
// function returned, so a test can tell a request from a successful draw.
struct IconDraw {
    int x, y;
    HICON icon;
    BOOL drawn;
};
// While this is set, GetClientRect reports the rectangle for whatever window is asked about. It
// only points at the row's data, so it is set just around the paint under test and put back to
// null.
const RECT* g_clientRect = nullptr;
std::vector<IconDraw> g_draws;

const QString kAboutTitle = QString::fromUtf8("Korvane 정보");

// Closes the About box whenever it is up, the way a row asks, and counts it.
class AboutCloser {
public:
    enum How { kEscape, kEnter, kOkButton, kCloseBox };
    explicit AboutCloser(How how) : how_(how) {
        // Polling on a timer lets the box be closed from inside whichever event loop is running,
        // while the test body is still waiting in Pump.
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* about = OpenWindowTitled(kAboutTitle);
            // A box that is found but is not yet the active modal widget is left for the next
            // tick, so no key or click reaches it too early.
            if (!about || QApplication::activeModalWidget() != about) return;
            ++opened;
            HWND h = korvane::ui::HandleOf(about);
            QWidget* ok = WidgetOf(GetDlgItem(h, IDOK));
            switch (how_) {
            case kEscape: QTest::keyClick(ok, Qt::Key_Escape); break;
            case kEnter: QTest::keyClick(ok, Qt::Key_Return); break;
            case kOkButton: QTest::mouseClick(ok, Qt::LeftButton); break;
            case kCloseBox: about->close(); break;
            }
        });
        timer_.start();
    }
    // Goes up on each tick that finds the box up, so a box that ignored its first closing would
    // push the count past the 1 the tests expect.
    int opened = 0;

private:
    How how_;
    QTimer timer_;
};

class SystemMenuTest : public UiTest {
protected:
    // Queued before the dialog opens, because the dialog takes its listening TAPI object while
    // opening.
    SystemMenuTest() { world.QueueTapi(TapiWithLine(world, "listener")); }
    // The incoming side is enough here: no test in this fixture clicks CALL, so the dialer has
    // made nothing.
    void Release(CKorvaneDlg& dlg) { dlg.m_incoming.Shutdown(); }
};

struct CommandCase {
    const char* name;
    UINT command;
    // Has no effect in rows where the About box stays shut.
    AboutCloser::How closer;
    bool opensAbout;
    bool endsDialog;
};

class SysCommandTest : public SystemMenuTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SysCommandTest, OpensTheAboutBoxOrKeepsTheDefault) {
    const CommandCase& c = GetParam();
    AboutCloser closer(c.closer);
    CKorvaneDlg dlg;
    INT_PTR result = RunModal(dlg, [&] {
        ASSERT_TRUE(PostMessageA(dlg.m_hWnd, WM_SYSCOMMAND, c.command, 0));
        Pump();
        EXPECT_EQ(closer.opened, c.opensAbout ? 1 : 0);
        // Every row ends with IDCANCEL, so this check is what tells the closing command from the
        // ones that leave the dialog open.
        EXPECT_EQ(IsWindowVisible(dlg.m_hWnd), !c.endsDialog);
        if (!c.endsDialog) {
            // Back to the main dialog as it was.
            EXPECT_TRUE(IsWindowVisible(GetDlgItem(dlg.m_hWnd, IDC_CALL)));
            EXPECT_EQ(QApplication::activeModalWidget(), WidgetOf(dlg.m_hWnd));
        }
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(OpenWindowTitled(kAboutTitle), nullptr);
    Release(dlg);
}

// The low four bits of a system command are not part of its id: 0x0011, 0x0017 and 0x001F all give
// 0x0010 under 0xFFF0 and must open the box, while 0x0020 stays 0x0020 and must not.
INSTANTIATE_TEST_SUITE_P(
    Commands, SysCommandTest,
    ::testing::Values(CommandCase{"AboutClosedByEscape", 0x0010, AboutCloser::kEscape, true, false},
                      CommandCase{"LowBitsSetClosedByEnter", 0x0011, AboutCloser::kEnter, true, false},
                      CommandCase{"AllLowBitsClosedByOk", 0x001F, AboutCloser::kOkButton, true, false},
                      CommandCase{"AboutClosedByItsCloseBox", 0x0017, AboutCloser::kCloseBox, true, false},
                      CommandCase{"NextIdIsNotAbout", 0x0020, AboutCloser::kEscape, false, false},
                      CommandCase{"CloseKeepsTheSystemsHandling", SC_CLOSE, AboutCloser::kEscape, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu as the user opens it: Alt+Space, or a right click on the background.
class MenuOpenerTest : public SystemMenuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MenuOpenerTest, ShowsMoveCloseAndAboutWhichOpensTheAboutBox) {
    AboutCloser closer(AboutCloser::kEscape);
    QStringList seen;
    QTimer menuWatch;
    menuWatch.setInterval(5);
    QObject::connect(&menuWatch, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        // The menu may still be up on a later tick; without clearing, its entries would be listed
        // twice.
        seen.clear();
        QAction* about = nullptr;
        for (QAction* a : menu->actions()) {
            seen << (a->isSeparator() ? QStringLiteral("-") : a->text());
            if (a->text() == QString::fromUtf8("Korvane 정보(&A)...")) about = a;
        }
        if (about) {
            menu->setActiveAction(about);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            // With no About item the menu is still closed, so the test goes on to fail on its
            // counts instead of waiting on an open popup.
            menu->close();
        }
    });
    menuWatch.start();

    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        QWidget* dialog = WidgetOf(dlg.m_hWnd);
        if (GetParam()) {
            // Sent to the address box rather than the dialog, so the shortcut has to work while a
            // child control receives the keys.
            QTest::keyClick(WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_ADDRESS)), Qt::Key_Space, Qt::AltModifier);
        } else {
            // Four pixels in from the left and bottom edges. The event goes straight to the
            // dialog, with the same point given in both local and screen coordinates.
            QPoint background(4, dialog->height() - 4);
            QContextMenuEvent click(QContextMenuEvent::Mouse, background, dialog->mapToGlobal(background));
            QApplication::sendEvent(dialog, &click);
        }
        Pump();
        EXPECT_EQ(closer.opened, 1);
        EXPECT_TRUE(IsWindowVisible(dlg.m_hWnd));
    });
    EXPECT_EQ(seen, (QStringList{QString::fromUtf8("이동(&M)"), "-", QString::fromUtf8("닫기(&C)\tAlt+F4"), "-",
                                 QString::fromUtf8("Korvane 정보(&A)...")}));
    Release(dlg);
}

INSTANTIATE_TEST_SUITE_P(Openers, MenuOpenerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AltSpace" : "RightClick"; });

// The minimised window's icon, centred with the +1 before halving.
struct IconCase {
    const char* name;
    RECT client;
    int x, y;
};

class MinimisedIconTest : public SystemMenuTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(MinimisedIconTest, IsDrawnCentredWhileMinimised) {
    const IconCase& c = GetParam();
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        QWidget* dialog = WidgetOf(dlg.m_hWnd);
        // Opening the dialog may already have painted, so only draws caused by the grab below are
        // counted.
        g_draws.clear();
        dialog->grab();
        EXPECT_TRUE(g_draws.empty()) << "no icon while not minimised";

        ShowWindow(dlg.m_hWnd, SW_MINIMIZE);
        ASSERT_TRUE(IsIconic(dlg.m_hWnd));
        g_clientRect = &c.client;
        dialog->grab();
        // Reset before the assertions, so a failing one cannot leave the scripted rectangle in
        // force.
        g_clientRect = nullptr;
        // Stops the test on any other count, as the checks below read the first record.
        ASSERT_EQ(g_draws.size(), 1u);
        EXPECT_EQ(g_draws[0].x, c.x);
        EXPECT_EQ(g_draws[0].y, c.y);
        EXPECT_EQ(g_draws[0].icon, dlg.m_hIcon);
        EXPECT_TRUE(g_draws[0].drawn);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(dlg.m_hWnd, WM_QUERYDRAGICON, 0, 0)), dlg.m_hIcon);
        ShowWindow(dlg.m_hWnd, SW_RESTORE);
    });
    Release(dlg);
}

// The expected values follow (size - 32 + 1) / 2 with a 32-pixel icon, truncated toward zero: 36
// gives 5 / 2 = 2, and 0 gives -31 / 2 = -15. The offset rectangle is 35 by 31, giving 4 / 2 = 2
// and 0 / 2 = 0; its left and top are not added. Without the +1 its x would be 1.
INSTANTIATE_TEST_SUITE_P(Rects, MinimisedIconTest,
                         ::testing::Values(IconCase{"ThirtySixWide", {0, 0, 36, 36}, 2, 2},
                                           IconCase{"ZeroWide", {0, 0, 0, 0}, -15, -15},
                                           IconCase{"Offset", {10, 20, 45, 51}, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui_test

extern "C" BOOL __wrap_GetClientRect(HWND hWnd, LPRECT lpRect) {
    // A null output pointer goes to the real function even while a rectangle is scripted.
    if (ui_test::g_clientRect && lpRect) {
        *lpRect = *ui_test::g_clientRect;
        return TRUE;
    }
    return __real_GetClientRect(hWnd, lpRect);
}

extern "C" BOOL __wrap_DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    // The real call comes first so that its result can be recorded; the icon is still painted and
    // the caller sees the usual return value.
    BOOL drawn = __real_DrawIcon(hDC, X, Y, hIcon);
    ui_test::g_draws.push_back({X, Y, hIcon, drawn});
    return drawn;
}
