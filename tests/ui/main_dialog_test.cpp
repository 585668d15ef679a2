// The main dialog run for real, offscreen: its panel, its destination path and
// its keys, with the telephony double behind it.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "korvane_dlg.h"
#include "resource.h"
#include "ui_fixture.h"

namespace ui_test {
namespace {

using tapi_double::FakeCall;
using tapi_double::FakeTapi;

std::string Panel(const CKorvaneDlg& dlg) {
    std::string out;
    const std::pair<int, const char*> buttons[] = {{IDC_CALL, "CALL"}, {IDC_ANSWER, "ANSWER"}, {IDC_END, "END"}};
    for (const auto& [id, name] : buttons) {
        if (!IsWindowVisible(GetDlgItem(dlg.m_hWnd, id))) continue;
        if (!out.empty()) out += "+";
        out += name;
    }
    return out;
}

void Click(const CKorvaneDlg& dlg, int id) {
    auto* button = qobject_cast<QPushButton*>(WidgetOf(GetDlgItem(dlg.m_hWnd, id)));
    ASSERT_TRUE(button && button->isVisible()) << "button " << id << " is not up";
    QTest::mouseClick(button, Qt::LeftButton);
    Pump();
}

void Post(const CKorvaneDlg& dlg, UINT msg) {
    ASSERT_TRUE(PostMessageA(dlg.m_hWnd, msg, 0, 0));
    Pump();
}

QLineEdit* AddressBox(const CKorvaneDlg& dlg) {
    return qobject_cast<QLineEdit*>(WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_ADDRESS)));
}

class MainDialogTest : public UiTest {
protected:
    MainDialogTest() {
        listener = TapiWithLine(world, "listener");
        world.QueueTapi(listener);
    }
    // What the program leaves to the process end, let go so the double can count.
    void ReleaseLeftovers(CKorvaneDlg& dlg) {
        if (dlg.m_incoming.m_pCall) dlg.m_incoming.m_pCall = nullptr;
        dlg.m_incoming.Shutdown();
        dlg.m_outgoing.Shutdown();
    }
    FakeTapi* listener;
};

TEST_F(MainDialogTest, OpensWithCallAloneAnEmptyFocusedBoxAndTheAboutItem) {
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        EXPECT_EQ(Panel(dlg), "CALL");
        EXPECT_EQ(AddressBox(dlg)->text(), "");
        EXPECT_TRUE(QTest::qWaitForWindowActive(WidgetOf(dlg.m_hWnd)));
        EXPECT_EQ(GetFocus(), GetDlgItem(dlg.m_hWnd, IDC_ADDRESS));
        EXPECT_EQ(g_hMainWnd, dlg.m_hWnd);
        EXPECT_TRUE(listener->initialized);
        EXPECT_FALSE(WidgetOf(dlg.m_hWnd)->windowIcon().isNull());

        HMENU menu = GetSystemMenu(dlg.m_hWnd, FALSE);
        ASSERT_NE(menu, nullptr);
        int n = GetMenuItemCount(menu);
        ASSERT_GE(n, 2);
        EXPECT_EQ(GetMenuState(menu, static_cast<UINT>(n - 2), MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(GetMenuItemID(menu, n - 1), 0x0010u);
        char text[64] = {};
        GetMenuStringA(menu, 0x0010, text, sizeof text, MF_BYCOMMAND);
        EXPECT_STREQ(text, "Korvane 정보(&A)...");
    });
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown.front();
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

// Each row starts from a freshly opened dialog.
struct PanelStep {
    enum Kind { kOffered, kEnded, kClick } kind;
    int button;
    const char* expected;
};
struct PanelCase {
    const char* name;
    std::vector<PanelStep> steps;
};

class PanelTest : public MainDialogTest, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(PanelTest, ShowsTheButtonsOfEachTrigger) {
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        for (const auto& step : GetParam().steps) {
            switch (step.kind) {
            case PanelStep::kOffered: Post(dlg, WM_CALL_OFFERED); break;
            case PanelStep::kEnded: Post(dlg, WM_CALL_ENDED); break;
            case PanelStep::kClick: Click(dlg, step.button); break;
            }
            EXPECT_EQ(Panel(dlg), step.expected);
        }
    });
    ReleaseLeftovers(dlg);
}

constexpr auto kOffered = PanelStep::kOffered;
constexpr auto kEnded = PanelStep::kEnded;
constexpr auto kClick = PanelStep::kClick;

INSTANTIATE_TEST_SUITE_P(
    Triggers, PanelTest,
    ::testing::Values(
        PanelCase{"OfferedAnsweredEnded",
                  {{kOffered, 0, "ANSWER"}, {kClick, IDC_ANSWER, "END"}, {kClick, IDC_END, "CALL"}}},
        PanelCase{"OfferedThenEndedUnanswered", {{kOffered, 0, "ANSWER"}, {kEnded, 0, "CALL"}}},
        PanelCase{"CallThenEnd", {{kClick, IDC_CALL, "END"}, {kClick, IDC_END, "CALL"}}},
        PanelCase{"CallThenEndedByTheFarEnd", {{kClick, IDC_CALL, "END"}, {kEnded, 0, "CALL"}}},
        PanelCase{"OfferedWhileEndIsUp", {{kClick, IDC_CALL, "END"}, {kOffered, 0, "ANSWER+END"}, {kEnded, 0, "CALL"}}},
        PanelCase{"EndedWhileIdle", {{kEnded, 0, "CALL"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An incoming call through the whole event path: sink, posted message,
// dispatcher, panel; END shuts the listener down and listens anew.
TEST_F(MainDialogTest, EndDuringAnAnsweredCallListensAgainWithANewTapi) {
    FakeTapi* second = TapiWithLine(world, "listener2");
    world.QueueTapi(second);
    FakeCall* call = world.NewCall("in", listener->addresses.front());
    call->privilege = CP_OWNER;
    call->state = CS_OFFERING;

    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        listener->Fire(TE_CALLNOTIFICATION, world.NewCallNotification("n", call)->dispatch());
        listener->Fire(TE_CALLSTATE, world.NewCallState("s", call, CS_OFFERING)->dispatch());
        Pump();
        EXPECT_EQ(g_pCurrentCall, call->control());
        EXPECT_EQ(Panel(dlg), "ANSWER");

        Click(dlg, IDC_ANSWER);
        EXPECT_EQ(world.CountCalls("in", "Answer"), 1);
        EXPECT_EQ(Panel(dlg), "END");

        Click(dlg, IDC_END);
        EXPECT_EQ(world.CountCalls("in", "Disconnect"), 1);
        EXPECT_EQ(g_pCurrentCall, nullptr);
        EXPECT_TRUE(listener->shutDown);
        EXPECT_TRUE(second->initialized);
        EXPECT_EQ(Panel(dlg), "CALL");
    });
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

// An adopted call that was never answered: END always lets it go;
// WM_CALL_ENDED only once the call says it is disconnected.
struct UnansweredCase {
    const char* name;
    bool viaEnd;
    LONG stateAtEnd;
    bool letGo;
};

class UnansweredCallTest : public MainDialogTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredCallTest, IsLetGoOnlyWhenOver) {
    const UnansweredCase& c = GetParam();
    FakeCall* call = world.NewCall("in", listener->addresses.front());
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        // END is up during an offer only after a CALL that produced no call.
        if (c.viaEnd) Click(dlg, IDC_CALL);
        listener->Fire(TE_CALLNOTIFICATION, world.NewCallNotification("n", call)->dispatch());
        listener->Fire(TE_CALLSTATE, world.NewCallState("s", call, CS_OFFERING)->dispatch());
        Pump();
        ASSERT_EQ(g_pCurrentCall, call->control());

        call->state = c.stateAtEnd;
        if (c.viaEnd) {
            EXPECT_EQ(Panel(dlg), "ANSWER+END");
            Click(dlg, IDC_END);
        } else {
            Post(dlg, WM_CALL_ENDED);
        }
        EXPECT_EQ(Panel(dlg), "CALL");
        EXPECT_EQ(g_pCurrentCall, c.letGo ? nullptr : call->control());
        EXPECT_EQ(world.CountCalls("in", "Disconnect"), c.letGo ? 1 : 0);
        EXPECT_EQ(call->refs(), c.letGo ? 0 : 1);
    });
    if (g_pCurrentCall) g_pCurrentCall->Release();
    g_pCurrentCall = nullptr;
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredCallTest,
    ::testing::Values(UnansweredCase{"EndedMessageAfterDisconnect", false, CS_DISCONNECTED, true},
                      UnansweredCase{"LateEndedMessageWhileStillOffered", false, CS_OFFERING, false},
                      UnansweredCase{"EndButton", true, CS_OFFERING, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the user types and what reaches the dialer's CreateCall.
struct DestinationCase {
    const char* name;
    QString typed;
    std::wstring expected;
};

class DestinationTest : public MainDialogTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTest, ReachesTheDialerWholeOrCutAtACharacter) {
    FakeTapi* dialing = TapiWithLine(world, "dialer");
    world.QueueTapi(dialing);
    FakeCall* out = world.NewCall("out");
    dialing->addresses.front()->nextCall = out;

    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        QLineEdit* box = AddressBox(dlg);
        box->setFocus();
        box->insert(GetParam().typed);  // as typed or pasted: through the box's limit
        Click(dlg, IDC_CALL);
        EXPECT_EQ(Panel(dlg), "END");
    });
    EXPECT_EQ(world.CountCalls("dialer.line", "CreateCall"), 1);
    EXPECT_EQ(out->destination, GetParam().expected);
    EXPECT_EQ(out->addressType, LINEADDRESSTYPE_EMAILNAME);
    EXPECT_LE(out->destination.size(), 254u);
    ReleaseLeftovers(dlg);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DestinationTest,
    ::testing::Values(
        DestinationCase{"Empty", "", L""},
        DestinationCase{"Exactly254Bytes", QString(254, 'a'), std::wstring(254, L'a')},
        DestinationCase{"Longer", QString(300, 'b'), std::wstring(254, L'b')},
        DestinationCase{"Korean", QString::fromUtf8("홍길동@example.org"), L"홍길동@example.org"},
        // 1 + 3 × 100 bytes: 84 whole syllables fit after the 'a', never a part of one.
        DestinationCase{"KoreanCutAtAWholeCharacter", "a" + QString(100, QChar(0xAC00)),
                        L"a" + std::wstring(84, L'\xAC00')}),
    [](const auto& info) { return std::string(info.param.name); });

// Enter and Escape end the dialog through the message map wherever the focus
// is; the close box is Cancel. No call is disconnected on the way out.
struct KeyCase {
    const char* name;
    int focus;  // control id
    Qt::Key key;
    INT_PTR result;
};

class DialogKeyTest : public MainDialogTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeyTest, EndsTheDialog) {
    const KeyCase& c = GetParam();
    CKorvaneDlg dlg;
    INT_PTR result = RunModal(dlg, [&] {
        QWidget* focus = WidgetOf(GetDlgItem(dlg.m_hWnd, c.focus));
        focus->setFocus();
        if (c.key == Qt::Key_unknown) WidgetOf(dlg.m_hWnd)->close();
        else QTest::keyClick(focus, c.key);
        Pump();
        EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(world.CreatedTapis().size(), 1u) << "Enter must not click CALL";
    EXPECT_TRUE(boxes.shown.empty());
    ReleaseLeftovers(dlg);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeyTest,
    ::testing::Values(KeyCase{"EnterInTheBox", IDC_ADDRESS, Qt::Key_Return, IDOK},
                      KeyCase{"KeypadEnterOnCall", IDC_CALL, Qt::Key_Enter, IDOK},
                      KeyCase{"Escape", IDC_ADDRESS, Qt::Key_Escape, IDCANCEL},
                      KeyCase{"CloseBox", IDC_ADDRESS, Qt::Key_unknown, IDCANCEL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui_test
