// The main dialog run for real, offscreen: its panel, its destination path and
// its keys, with the telephony double behind it.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "korvane_dlg.h"
#include "resource.h"
#include "ui_fixture.h"

// The panel's order of showing and hiding is watched through ShowWindow,
// which the link wraps for this program.
extern "C" BOOL __real_ShowWindow(HWND hWnd, int nCmdShow);

namespace ui_test {
namespace {

using tapi_double::FakeAddress;
using tapi_double::FakeCall;
using tapi_double::FakeTapi;

std::vector<std::pair<HWND, int>> g_showCalls;

// The dialog's button ShowWindow calls since the last clear, as "-CALL +END";
// any command other than SW_HIDE or SW_SHOW shows as "?<command>".
std::string ButtonShowCalls(const CKorvaneDlg& dlg) {
    std::string out;
    const std::pair<int, const char*> buttons[] = {{IDC_CALL, "CALL"}, {IDC_ANSWER, "ANSWER"}, {IDC_END, "END"}};
    for (const auto& [h, cmd] : g_showCalls) {
        for (const auto& [id, name] : buttons) {
            if (GetDlgItem(dlg.m_hWnd, id) != h) continue;
            if (!out.empty()) out += " ";
            out += cmd == SW_HIDE ? "-" : cmd == SW_SHOW ? "+" : "?" + std::to_string(cmd);
            out += name;
        }
    }
    return out;
}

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
    // The next TAPI object CoCreateInstance hands out, for the dialer: one usable
    // line, "dialer.line", whose CreateCall gives out `call` (null: no call).
    FakeTapi* QueueDialer(FakeCall* call) {
        FakeTapi* dialing = TapiWithLine(world, "dialer");
        dialing->addresses.front()->nextCall = call;
        world.QueueTapi(dialing);
        return dialing;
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

// Each row starts from a freshly opened dialog. Every step checks the buttons
// left visible and the order in which the handler hid and showed them.
struct PanelStep {
    enum Kind { kOffered, kEnded, kClick } kind;
    int button;
    const char* expected;
    const char* showCalls;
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
            g_showCalls.clear();
            switch (step.kind) {
            case PanelStep::kOffered: Post(dlg, WM_CALL_OFFERED); break;
            case PanelStep::kEnded: Post(dlg, WM_CALL_ENDED); break;
            case PanelStep::kClick: Click(dlg, step.button); break;
            }
            EXPECT_EQ(Panel(dlg), step.expected);
            EXPECT_EQ(ButtonShowCalls(dlg), step.showCalls);
        }
    });
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

constexpr auto kOffered = PanelStep::kOffered;
constexpr auto kEnded = PanelStep::kEnded;
constexpr auto kClick = PanelStep::kClick;
constexpr const char* kOfferedOrder = "-CALL +ANSWER";
constexpr const char* kCallOrder = "-CALL +END";
constexpr const char* kEndOrder = "-ANSWER -END +CALL";

INSTANTIATE_TEST_SUITE_P(
    Triggers, PanelTest,
    ::testing::Values(
        PanelCase{"OfferedAnsweredEnded",
                  {{kOffered, 0, "ANSWER", kOfferedOrder},
                   {kClick, IDC_ANSWER, "END", "-ANSWER +END"},
                   {kClick, IDC_END, "CALL", kEndOrder}}},
        PanelCase{"OfferedThenEndedUnanswered",
                  {{kOffered, 0, "ANSWER", kOfferedOrder}, {kEnded, 0, "CALL", kEndOrder}}},
        PanelCase{"CallThenEnd", {{kClick, IDC_CALL, "END", kCallOrder}, {kClick, IDC_END, "CALL", kEndOrder}}},
        PanelCase{"CallThenEndedByTheFarEnd",
                  {{kClick, IDC_CALL, "END", kCallOrder}, {kEnded, 0, "CALL", kEndOrder}}},
        PanelCase{"OfferedWhileEndIsUp",
                  {{kClick, IDC_CALL, "END", kCallOrder},
                   {kOffered, 0, "ANSWER+END", kOfferedOrder},
                   {kEnded, 0, "CALL", kEndOrder}}},
        PanelCase{"EndedWhileIdle", {{kEnded, 0, "CALL", kEndOrder}}}),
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
        EXPECT_EQ(world.Trace({"in.Disconnect"}),
                  c.letGo ? std::vector<std::string>{"in.Disconnect(0)"} : std::vector<std::string>{});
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

// A held outgoing call ended by END or by the far end: the dialer disconnects
// it normally and lets go of all it made for it, COM included. After a CALL
// that produced no call, END leaves the dialer's TAPI object and line alone.
// Either way the listener, which holds no call, keeps its TAPI object listening.
struct OutgoingEndCase {
    const char* name;
    bool viaEnd;
    bool callMade;
};

class OutgoingEndTest : public MainDialogTest, public ::testing::WithParamInterface<OutgoingEndCase> {};

TEST_P(OutgoingEndTest, EndsOnlyAHeldCall) {
    const OutgoingEndCase& c = GetParam();
    FakeCall* out = c.callMade ? world.NewCall("out") : nullptr;
    FakeTapi* dialing = QueueDialer(out);
    FakeAddress* line = dialing->addresses.front();

    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        const int comBefore = korvane::com::ApartmentInitCount();
        Click(dlg, IDC_CALL);
        ASSERT_EQ(dlg.m_outgoing.m_pCall, c.callMade ? out->control() : nullptr);
        ASSERT_EQ(g_pCurrentCall, dlg.m_outgoing.m_pCall);
        ASSERT_EQ(world.NameOf(dlg.m_outgoing.m_pAddress), "dialer.line");
        const int comAfterCall = korvane::com::ApartmentInitCount();
        const std::vector<std::string> listenerBefore = world.Trace({"listener"});
        const size_t tapisBefore = world.CreatedTapis().size();

        if (c.viaEnd) Click(dlg, IDC_END);
        else Post(dlg, WM_CALL_ENDED);
        EXPECT_EQ(Panel(dlg), "CALL");
        EXPECT_EQ(g_pCurrentCall, nullptr);
        EXPECT_EQ(world.Trace({"listener"}), listenerBefore);
        EXPECT_FALSE(listener->shutDown);
        EXPECT_EQ(world.NameOf(dlg.m_incoming.m_pTapi), "listener");
        EXPECT_EQ(world.CreatedTapis().size(), tapisBefore) << "no new listener TAPI object";
        if (c.callMade) {
            EXPECT_EQ(world.Trace({"out.Disconnect"}), std::vector<std::string>{"out.Disconnect(0)"});
            EXPECT_EQ(out->refs(), 0);
            EXPECT_EQ(dlg.m_outgoing.m_pCall, nullptr);
            EXPECT_EQ(dlg.m_outgoing.m_pAddress, nullptr);
            EXPECT_EQ(dlg.m_outgoing.m_pTapi, nullptr);
            EXPECT_TRUE(dialing->shutDown);
            EXPECT_EQ(line->refs(), 0);
            EXPECT_EQ(korvane::com::ApartmentInitCount(), comBefore);
        } else {
            EXPECT_EQ(world.CountCalls("dialer", "Shutdown"), 0);
            EXPECT_EQ(world.NameOf(dlg.m_outgoing.m_pTapi), "dialer");
            EXPECT_EQ(world.NameOf(dlg.m_outgoing.m_pAddress), "dialer.line");
            EXPECT_EQ(line->refs(), 1);
            EXPECT_EQ(korvane::com::ApartmentInitCount(), comAfterCall);
        }
    });
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutgoingEndTest,
                         ::testing::Values(OutgoingEndCase{"EndButton", true, true},
                                           OutgoingEndCase{"EndedByTheFarEnd", false, true},
                                           OutgoingEndCase{"EndAfterACallThatMadeNoCall", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the user types and what reaches the dialer's CreateCall.
// With the box's limit lifted the box keeps all that is typed, so only the
// CALL handler's own cut stands between the text and its buffers.
struct DestinationCase {
    const char* name;
    QString typed;
    bool liftBoxLimit;
    std::wstring expected;
};

class DestinationTest : public MainDialogTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTest, ReachesTheDialerWholeOrCutAtACharacter) {
    const DestinationCase& c = GetParam();
    FakeCall* out = world.NewCall("out");
    QueueDialer(out);

    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        QLineEdit* box = AddressBox(dlg);
        box->setFocus();
        if (c.liftBoxLimit) SendMessageA(GetDlgItem(dlg.m_hWnd, IDC_ADDRESS), EM_LIMITTEXT, 0, 0);
        box->insert(c.typed);  // as typed or pasted: through the box's limit, whatever it is now
        if (c.liftBoxLimit) ASSERT_EQ(box->text(), c.typed);
        else EXPECT_LE(box->text().toUtf8().size(), 254);
        Click(dlg, IDC_CALL);
        EXPECT_EQ(Panel(dlg), "END");
    });
    EXPECT_EQ(world.CountCalls("dialer.line", "CreateCall"), 1);
    EXPECT_EQ(out->destination, c.expected);
    EXPECT_EQ(out->addressType, LINEADDRESSTYPE_EMAILNAME);
    EXPECT_LE(out->destination.size(), 254u);
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DestinationTest,
    ::testing::Values(
        DestinationCase{"Empty", "", false, L""},
        DestinationCase{"Exactly254Bytes", QString(254, 'a'), false, std::wstring(254, L'a')},
        DestinationCase{"LongerStopsAtTheBox", QString(300, 'b'), false, std::wstring(254, L'b')},
        DestinationCase{"Longer", QString(300, 'b'), true, std::wstring(254, L'b')},
        DestinationCase{"Korean", QString::fromUtf8("홍길동@example.org"), false, L"홍길동@example.org"},
        // 1 + 3 × 100 bytes: 84 whole syllables fit after the 'a', never a part of one.
        DestinationCase{"KoreanCutAtAWholeCharacter", "a" + QString(100, QChar(0xAC00)), true,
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
    EXPECT_TRUE(world.AtBaseline());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeyTest,
    ::testing::Values(KeyCase{"EnterInTheBox", IDC_ADDRESS, Qt::Key_Return, IDOK},
                      KeyCase{"KeypadEnterOnCall", IDC_CALL, Qt::Key_Enter, IDOK},
                      KeyCase{"Escape", IDC_ADDRESS, Qt::Key_Escape, IDCANCEL},
                      KeyCase{"CloseBox", IDC_ADDRESS, Qt::Key_unknown, IDCANCEL}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing the dialog during a call ends the modal loop and nothing else: no call is
// disconnected and neither TAPI object is shut down by the program (the port's main
// hangs up at exit).
struct CloseCase {
    const char* name;
    bool outgoing;
    Qt::Key key;  // Qt::Key_unknown: the close box
};

class CloseDuringCallTest : public MainDialogTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringCallTest, ShutsNothingDown) {
    const CloseCase& c = GetParam();
    FakeCall* call = c.outgoing ? world.NewCall("call") : world.NewCall("call", listener->addresses.front());
    FakeTapi* dialing = c.outgoing ? QueueDialer(call) : nullptr;
    if (!c.outgoing) {
        call->privilege = CP_OWNER;
        call->state = CS_OFFERING;
    }
    CKorvaneDlg dlg;
    RunModal(dlg, [&] {
        if (c.outgoing) {
            Click(dlg, IDC_CALL);
        } else {
            listener->Fire(TE_CALLNOTIFICATION, world.NewCallNotification("n", call)->dispatch());
            listener->Fire(TE_CALLSTATE, world.NewCallState("s", call, CS_OFFERING)->dispatch());
            Pump();
            Click(dlg, IDC_ANSWER);
        }
        ASSERT_EQ(Panel(dlg), "END");
        world.ClearJournal();
        if (c.key == Qt::Key_unknown) WidgetOf(dlg.m_hWnd)->close();
        else QTest::keyClick(WidgetOf(GetDlgItem(dlg.m_hWnd, IDC_ADDRESS)), c.key);
        Pump();
        EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
    });
    EXPECT_EQ(world.Trace({"call.Disconnect", "listener.Shutdown", "dialer.Shutdown", "COM.CoUninitialize"}),
              std::vector<std::string>{});
    EXPECT_FALSE(listener->shutDown);
    if (dialing) {
        EXPECT_FALSE(dialing->shutDown);
    }
    EXPECT_EQ(g_pCurrentCall, call->control());
    EXPECT_EQ(c.outgoing ? dlg.m_outgoing.m_pCall : dlg.m_incoming.m_pCall, call->control());
    EXPECT_EQ(call->refs(), 1);

    // What the port would end at exit, let go here so the double can count.
    if (c.outgoing) {
        dlg.m_outgoing.Shutdown();
    } else {
        dlg.m_incoming.m_pCall = nullptr;
        call->control()->Release();
    }
    g_pCurrentCall = nullptr;
    ReleaseLeftovers(dlg);
    EXPECT_TRUE(world.AtBaseline());
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringCallTest,
                         ::testing::Values(CloseCase{"AnsweredIncomingCallCloseBox", false, Qt::Key_unknown},
                                           CloseCase{"OutgoingCallEscape", true, Qt::Key_Escape}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui_test

extern "C" BOOL __wrap_ShowWindow(HWND hWnd, int nCmdShow) {
    ui_test::g_showCalls.emplace_back(hWnd, nCmdShow);
    return __real_ShowWindow(hWnd, nCmdShow);
}
