/*
 * Feeds events to ProcessTapiEvent and checks what becomes of the current call, the window
 * messages and the video windows. A new-call event may set g_pCurrentCall, a state event of that
 * call may post a message to the main window, and a media event may place a video window. Each
 * kind has a table in which single steps fail, and ProcessTapiEvent returns S_OK and uses up the
 * event's reference regardless. The last tests call FindVideoRenderTerminal and PlaceVideoWindow
 * directly, where results do carry error codes.
 */
#include <optional>

#include "event_dispatcher.h"
#include "event_path_fixture.h"

namespace tapi_double {
namespace {

// ---- new calls ----

struct NotificationCase {
    // Becomes the test's name, so it may hold only letters and digits.
    const char* name;
    // A plain LONG rather than the enum, so that a row can pass a value outside it, such as 7.
    LONG privilege;
    bool callAlreadyCurrent;
    std::vector<std::pair<std::string, HRESULT>> failures;  // (object.op, result)
    // Adopted: the call becomes current. Rejected: it is disconnected and the old call stays.
    // Ignored: neither happens.
    enum { Adopted, Rejected, Ignored } expect;
    bool outLeftNull = false;  // the scripted operations hand nothing out, whatever they return
};

// Makes failure output show the row's name instead of a byte dump.
void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.name; }

class NewCallTest : public DoubleTestWithParam<NotificationCase> {};

TEST_P(NewCallTest, AdoptsRejectsOrIgnores) {
    const auto& c = GetParam();
    // Created for every row but made current just for the busy ones, so the checks below can name
    // it either way.
    auto* current = world.NewCall("current");
    auto* call = world.NewCall("call");
    call->privilege = c.privilege;
    auto* event = world.NewCallNotification("event", call);
    if (c.callAlreadyCurrent) {
        g_pCurrentCall = current->control();
        // Stands for the reference an adoption takes, so an unwanted release would bring the count
        // down to 0 and be noticed.
        current->AddRef();  // the earlier adoption's reference
    }
    for (const auto& [where, hr] : c.failures) {
        // Splits at the last dot, so an object name may itself contain dots:
        // "stream.terminals.Next" gives "stream.terminals" and "Next".
        auto dot = where.rfind('.');
        // The last argument says whether the operation still hands out its pointer. S_FALSE hands
        // one out, E_FAIL does not, and S_OK with outLeftNull reports success but leaves the
        // pointer null.
        world.Return(where.substr(0, dot), where.substr(dot + 1), hr, SUCCEEDED(hr) && !c.outLeftNull);
    }

    // HandOver passes a reference that ProcessTapiEvent must release, also when it ignores the
    // event; the count of 0 checked below depends on that.
    EXPECT_EQ(ProcessTapiEvent(TE_CALLNOTIFICATION, HandOver(event)), S_OK);

    // The window is told later, when the offering state arrives for the adopted call.
    EXPECT_TRUE(TakePosts().empty()) << "a new call alone posts nothing";
    switch (c.expect) {
    case NotificationCase::Adopted:
        EXPECT_EQ(g_pCurrentCall, call->control());
        // The one reference is the adoption's own; the ones taken while reading the event must be
        // gone.
        world.ExpectRefs(call, 1);
        EXPECT_EQ(world.CountCalls("call", "Disconnect"), 0);
        break;
    case NotificationCase::Rejected:
        EXPECT_EQ(g_pCurrentCall, current->control());
        // The 2 is DC_REJECTED, which tells the caller that the call was refused and not ended
        // normally.
        EXPECT_EQ(world.Trace({"call.Disconnect"}), std::vector<std::string>{"call.Disconnect(2)"});
        break;
    case NotificationCase::Ignored:
        // An ignored call leaves the global as it was, whether that is null or the earlier call.
        EXPECT_EQ(g_pCurrentCall, c.callAlreadyCurrent ? current->control() : nullptr);
        EXPECT_EQ(world.CountCalls("call", "Disconnect"), 0);
        break;
    }
    EXPECT_EQ(event->refs(), 0);
    if (c.callAlreadyCurrent) {
        EXPECT_EQ(current->refs(), 1) << "the current call is never released here";
        // Returns the reference taken above for the earlier adoption.
        current->Release();
    }
}

// Only an owned call is adopted or rejected; a monitored one or an unknown privilege is ignored.
// The notification query must give exactly S_OK and a pointer, so S_FALSE is ignored here although
// state and media events accept it. NoCallControlWhileBusy is ignored rather than rejected,
// because without the control interface there is nothing to call Disconnect on.
INSTANTIATE_TEST_SUITE_P(
    Table, NewCallTest,
    ::testing::Values(
        NotificationCase{"OwnedWhileIdle", CP_OWNER, false, {}, NotificationCase::Adopted},
        NotificationCase{"OwnedWhileBusy", CP_OWNER, true, {}, NotificationCase::Rejected},
        NotificationCase{"RejectedEvenWhenDisconnectFails", CP_OWNER, true, {{"call.Disconnect", E_FAIL}},
                         NotificationCase::Rejected},
        NotificationCase{"MonitoredWhileIdle", CP_MONITOR, false, {}, NotificationCase::Ignored},
        NotificationCase{"MonitoredWhileBusy", CP_MONITOR, true, {}, NotificationCase::Ignored},
        NotificationCase{"UnknownPrivilege", 7, false, {}, NotificationCase::Ignored},
        NotificationCase{"NotANotification", CP_OWNER, false, {{"event.QI:ITCallNotificationEvent", E_NOINTERFACE}},
                         NotificationCase::Ignored},
        NotificationCase{"QueryGivesSuccessButNotSOk", CP_OWNER, false,
                         {{"event.QI:ITCallNotificationEvent", S_FALSE}}, NotificationCase::Ignored},
        NotificationCase{"QueryGivesSOkButNoInterface", CP_OWNER, false,
                         {{"event.QI:ITCallNotificationEvent", S_OK}}, NotificationCase::Ignored, true},
        NotificationCase{"NoCallInfo", CP_OWNER, false, {{"event.get_Call", E_FAIL}}, NotificationCase::Ignored},
        NotificationCase{"PrivilegeUnreadable", CP_OWNER, false, {{"call.get_Privilege", E_FAIL}},
                         NotificationCase::Ignored},
        NotificationCase{"NoCallControl", CP_OWNER, false, {{"call.QI:ITBasicCallControl", E_NOINTERFACE}},
                         NotificationCase::Ignored},
        NotificationCase{"NoCallControlWhileBusy", CP_OWNER, true, {{"call.QI:ITBasicCallControl", E_FAIL}},
                         NotificationCase::Ignored}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through both notifications in sequence, so the first call is made current by the dispatcher
// and not by the test.
TEST_F(DoubleTest, SecondOwnedCallIsRejectedWhileTheFirstStaysCurrent) {
    auto* first = world.NewCall("first");
    auto* second = world.NewCall("second");
    ProcessTapiEvent(TE_CALLNOTIFICATION, HandOver(world.NewCallNotification("n1", first)));
    ProcessTapiEvent(TE_CALLNOTIFICATION, HandOver(world.NewCallNotification("n2", second)));
    EXPECT_EQ(g_pCurrentCall, first->control());
    // The first call's prefix is included to show that it was not disconnected.
    EXPECT_EQ(world.Trace({"first.Disconnect", "second.Disconnect"}), std::vector<std::string>{"second.Disconnect(2)"});

    // The rejected call's own end is not the current call's.
    ProcessTapiEvent(TE_CALLSTATE, HandOver(world.NewCallState("s", second, CS_DISCONNECTED)));
    EXPECT_TRUE(TakePosts().empty());
    // Records the adoption's reference as expected, so AtBaseline fails if the rejected call or an
    // event is still held.
    world.ExpectRefs(first, 1);
    EXPECT_TRUE(world.AtBaseline());
    // The expectation returns to 0 together with the release below, leaving both in step.
    world.ExpectRefs(first, 0);
    first->Release();
}

// ---- call states ----

struct StateCase {
    const char* name;
    LONG state;
    // When false, another call is the current one, so the event must be recognised as foreign and
    // dropped.
    bool ofCurrentCall;
    std::optional<std::string> failing;  // object.op that fails
    // The one message expected, or empty when nothing may be posted.
    std::optional<UINT> posted;
    bool queryGivesSFalse = false;       // the event's query succeeds with S_FALSE
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class CallStateTest : public DoubleTestWithParam<StateCase> {};

TEST_P(CallStateTest, PostsOnlyOfferingAndEndOfTheCurrentCall) {
    const auto& c = GetParam();
    auto* call = world.NewCall("call");
    auto* other = world.NewCall("other");
    // The global is set without a reference; the dispatcher just compares it here and must not
    // release it.
    g_pCurrentCall = c.ofCurrentCall ? call->control() : other->control();
    auto* event = world.NewCallState("event", call, c.state);
    // Success with S_FALSE and a valid pointer: state events take any success code as a yes.
    if (c.queryGivesSFalse) world.Return("event", "QI:ITCallStateEvent", S_FALSE, true);
    if (c.failing) {
        auto dot = c.failing->rfind('.');
        world.Fail(c.failing->substr(0, dot), c.failing->substr(dot + 1), E_FAIL);
    }

    EXPECT_EQ(ProcessTapiEvent(TE_CALLSTATE, HandOver(event)), S_OK);

    std::vector<Post> expected;
    // Both message parameters are 0, so the receiver has to find the call through g_pCurrentCall.
    if (c.posted) expected.push_back({*c.posted, 0, 0});
    EXPECT_EQ(TakePosts(), expected);
    // Clearing the global is left to whoever handles WM_CALL_ENDED; doing it here would take the
    // call away before the message arrives.
    EXPECT_EQ(g_pCurrentCall, c.ofCurrentCall ? call->control() : other->control()) << "never cleared here";
    EXPECT_EQ(world.CountCalls("call", "Disconnect"), 0);
}

// Two states post something: offering gives WM_CALL_OFFERED and disconnected gives WM_CALL_ENDED,
// in both cases for the current call alone. The remaining states, foreign calls and failed reads
// stay silent.
INSTANTIATE_TEST_SUITE_P(
    Table, CallStateTest,
    ::testing::Values(StateCase{"Offering", CS_OFFERING, true, {}, WM_CALL_OFFERED},
                      StateCase{"Disconnected", CS_DISCONNECTED, true, {}, WM_CALL_ENDED},
                      StateCase{"Connected", CS_CONNECTED, true, {}, {}},
                      StateCase{"InProgress", CS_INPROGRESS, true, {}, {}},
                      StateCase{"Idle", CS_IDLE, true, {}, {}},
                      StateCase{"Hold", CS_HOLD, true, {}, {}},
                      StateCase{"UnknownState", 42, true, {}, {}},
                      StateCase{"OfferingOfAnotherCall", CS_OFFERING, false, {}, {}},
                      StateCase{"DisconnectedOfAnotherCall", CS_DISCONNECTED, false, {}, {}},
                      StateCase{"NotAStateEvent", CS_OFFERING, true, "event.QI:ITCallStateEvent", {}},
                      StateCase{"QuerySucceedsWithSFalse", CS_DISCONNECTED, true, {}, WM_CALL_ENDED, true},
                      StateCase{"NoCallInfo", CS_OFFERING, true, "event.get_Call", {}},
                      StateCase{"NoCallControl", CS_DISCONNECTED, true, "call.QI:ITBasicCallControl", {}},
                      StateCase{"StateUnreadable", CS_DISCONNECTED, true, "event.get_State", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoubleTest, NoStateIsReportedWhileNoCallIsCurrent) {
    auto* call = world.NewCall("call");
    // Uses the two states that would post for a current call, so the silence comes from the
    // missing call and not from the state.
    for (LONG state : {CS_OFFERING, CS_DISCONNECTED}) ProcessTapiEvent(TE_CALLSTATE, HandOver(world.NewCallState("e", call, state)));
    EXPECT_TRUE(TakePosts().empty());
}

TEST_F(DoubleTest, EachOfferingOfTheCurrentCallPostsAgain) {
    auto* call = world.NewCall("call");
    g_pCurrentCall = call->control();
    // One event double is handed over twice; it stays usable after its count has returned to 0.
    auto* event = world.NewCallState("event", call, CS_OFFERING);
    ProcessTapiEvent(TE_CALLSTATE, HandOver(event));
    ProcessTapiEvent(TE_CALLSTATE, HandOver(event));
    // Repeated offerings are not merged, so the window has to cope with getting the message more
    // than once.
    EXPECT_EQ(TakePosts(), (std::vector<Post>{{WM_CALL_OFFERED, 0, 0}, {WM_CALL_OFFERED, 0, 0}}));
}

TEST_F(DoubleTest, OtherEventTypesOnlyReleaseTheEvent) {
    auto* call = world.NewCall("call");
    g_pCurrentCall = call->control();
    // A disconnected state of the current call would post if it were read, which makes the silence
    // below meaningful.
    auto* event = world.NewCallState("event", call, CS_DISCONNECTED);
    // The type is compared as a whole value and not tested bit by bit: 0x1C is 4 + 8 + 16, all
    // three handled kinds at once, and -1 has every bit set, yet neither is handled.
    for (LONG type : {0L, 1L, 2L, 0x20L, 0x1CL, -1L}) {
        world.ClearJournal();
        EXPECT_EQ(ProcessTapiEvent(static_cast<TAPI_EVENT>(type), HandOver(event)), S_OK);
        // Not even a query reaches the event or the call, whatever the type.
        EXPECT_TRUE(world.Trace({"event.", "call."}).empty()) << type;
    }
    EXPECT_TRUE(TakePosts().empty());
}

// ---- media ----

struct MediaCase {
    // Besides naming the test, this tells apart rows that differ in a single value.
    const char* name;
    LONG mediaType;
    LONG direction;
    LONG event;
    // Terminals on the stream, in order: 'w' video window (render), 'c' capture device,
    // 'r' a render terminal that is not a window.
    const char* terminals;
    std::optional<std::string> failing;
    // Index of the terminal expected to be placed, and where.
    std::optional<int> placed;
    // Expected left edge of the window; it is not looked at when placed is empty.
    LONG left;
    bool queryGivesSFalse = false;  // the event's query succeeds with S_FALSE
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class MediaEventTest : public DoubleTestWithParam<MediaCase> {};

TEST_P(MediaEventTest, PlacesTheWindowOfAnActiveVideoStream) {
    const auto& c = GetParam();
    auto* call = world.NewCall("call");
    auto* stream = world.NewStream("stream", c.mediaType, c.direction);
    std::vector<FakeTerminal*> terminals;
    for (const char* t = c.terminals; *t; ++t) {
        // Terminals are named by position, t0, t1 and so on, which is how the failing column
        // refers to them.
        std::string name = "t" + std::to_string(terminals.size());
        // The final argument makes a terminal a video window; 'r' leaves it out and so renders
        // video without offering a window.
        FakeTerminal* term = *t == 'w'   ? world.NewTerminal(name, TAPIMEDIATYPE_VIDEO, TD_RENDER, true)
                             : *t == 'c' ? world.NewTerminal(name, TAPIMEDIATYPE_VIDEO, TD_CAPTURE)
                                         : world.NewTerminal(name, TAPIMEDIATYPE_VIDEO, TD_RENDER);
        terminals.push_back(term);
        stream->terminals.push_back(term);
    }
    auto* event = world.NewCallMedia("event", c.event, stream, call);
    if (c.queryGivesSFalse) world.Return("event", "QI:ITCallMediaEvent", S_FALSE, true);
    if (c.failing) {
        auto dot = c.failing->rfind('.');
        // The failure hits the first call alone, so whatever the dispatcher does with later
        // terminals goes on normally.
        world.Fail(c.failing->substr(0, dot), c.failing->substr(dot + 1), E_FAIL, 1);
    }

    EXPECT_EQ(ProcessTapiEvent(TE_CALLMEDIA, HandOver(event)), S_OK);

    for (std::size_t i = 0; i < terminals.size(); ++i) {
        SCOPED_TRACE(terminals[i]->name());
        // Covers the setters and SetWindowPosition, but not the reads, which may occur on any
        // terminal.
        std::vector<std::string> calls = world.Trace({terminals[i]->name() + ".put_", terminals[i]->name() + ".Set"});
        if (c.placed && static_cast<int>(i) == *c.placed) {
            // The owner and child style come first and showing the window comes last, so it is not
            // visible before it sits inside the main window.
            EXPECT_EQ(calls, (std::vector<std::string>{
                                 terminals[i]->name() + ".put_Owner(" + std::to_string(reinterpret_cast<OAHWND>(kMainWnd)) + ")",
                                 terminals[i]->name() + ".put_WindowStyle(0x40800000)",
                                 terminals[i]->name() + ".SetWindowPosition(" + std::to_string(c.left) + ",100,176,144)",
                                 terminals[i]->name() + ".put_Visible(-1)"}));
        } else {
            // Terminals that were not chosen must not be changed at all.
            EXPECT_TRUE(calls.empty());
        }
    }
    EXPECT_TRUE(TakePosts().empty());
}

// A render stream is the remote picture at left 20, a capture stream the local preview beside it
// at 216. The media type must equal video exactly, so video combined with audio is passed over.
// The search settles on the first render terminal: in "cww" that is t1, and in "rw" it is t0,
// which has no window, so nothing is placed and t1 is not tried. A terminal whose direction cannot
// be read is skipped instead, which is why t1 is used in "ww".
INSTANTIATE_TEST_SUITE_P(
    Table, MediaEventTest,
    ::testing::Values(
        MediaCase{"RemoteVideo", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", {}, 0, 20},
        MediaCase{"QuerySucceedsWithSFalse", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", {}, 0, 20, true},
        MediaCase{"LocalPreviewBesideTheCamera", TAPIMEDIATYPE_VIDEO, TD_CAPTURE, CME_STREAM_ACTIVE, "cw", {}, 1, 216},
        MediaCase{"FirstOfTwoRenderTerminals", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "cww", {}, 1, 20},
        MediaCase{"RenderTerminalThatIsNoWindow", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "rw", {}, {}, 0},
        MediaCase{"AudioStream", TAPIMEDIATYPE_AUDIO, TD_RENDER, CME_STREAM_ACTIVE, "w", {}, {}, 0},
        MediaCase{"MediaTypeAsBits", TAPIMEDIATYPE_VIDEO | TAPIMEDIATYPE_AUDIO, TD_RENDER, CME_STREAM_ACTIVE, "w", {}, {}, 0},
        MediaCase{"OnlyTheCamera", TAPIMEDIATYPE_VIDEO, TD_CAPTURE, CME_STREAM_ACTIVE, "c", {}, {}, 0},
        MediaCase{"NoTerminals", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "", {}, {}, 0},
        MediaCase{"StreamInactive", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_INACTIVE, "w", {}, {}, 0},
        MediaCase{"NewStream", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_NEW_STREAM, "w", {}, {}, 0},
        MediaCase{"NotAMediaEvent", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "event.QI:ITCallMediaEvent", {}, 0},
        MediaCase{"EventUnreadable", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "event.get_Event", {}, 0},
        MediaCase{"NoStream", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "event.get_Stream", {}, 0},
        MediaCase{"MediaTypeUnreadable", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "stream.get_MediaType", {}, 0},
        MediaCase{"DirectionUnreadable", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "stream.get_Direction", {}, 0},
        MediaCase{"TerminalsUnlisted", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "stream.EnumerateTerminals", {}, 0},
        MediaCase{"EnumerationBreaks", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "stream.terminals.Next", {}, 0},
        MediaCase{"TerminalDirectionUnreadableSkipsIt", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "ww",
                  "t0.get_Direction", 1, 20},
        MediaCase{"NoVideoWindowInterface", TAPIMEDIATYPE_VIDEO, TD_RENDER, CME_STREAM_ACTIVE, "w", "t0.QI:IVideoWindow", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoubleTest, NullStreamFromMediaEventEndsQuietly) {
    // The event has no stream at all, which must be caught before its media type is asked for.
    auto* event = world.NewCallMedia("event", CME_STREAM_ACTIVE, nullptr);
    EXPECT_EQ(ProcessTapiEvent(TE_CALLMEDIA, HandOver(event)), S_OK);
}

TEST_F(DoubleTest, MediaOfAnyCallIsPlacedAndAgainAtTheSamePlace) {
    auto* current = world.NewCall("current");
    g_pCurrentCall = current->control();
    auto* stream = world.NewStream("stream", TAPIMEDIATYPE_VIDEO, TD_CAPTURE);
    auto* camera = world.NewTerminal("camera", TAPIMEDIATYPE_VIDEO, TD_CAPTURE);
    auto* preview = world.NewTerminal("preview", TAPIMEDIATYPE_VIDEO, TD_RENDER, true);
    stream->terminals = {camera, preview};
    // The event belongs to a call other than the current one; unlike state events, media events
    // are not compared with g_pCurrentCall.
    auto* event = world.NewCallMedia("event", CME_STREAM_ACTIVE, stream, world.NewCall("stranger"));
    ProcessTapiEvent(TE_CALLMEDIA, HandOver(event));
    ProcessTapiEvent(TE_CALLMEDIA, HandOver(event));
    // The second event sets the same position again: nothing counts windows, so the preview does
    // not move along.
    EXPECT_EQ(world.Trace({"preview.SetWindowPosition"}),
              std::vector<std::string>(2, "preview.SetWindowPosition(216,100,176,144)"));
    EXPECT_EQ(preview->visible, OATRUE);
}

// ---- the terminal search itself ----

TEST(FindVideoRenderTerminal, ResultsAndRenderFlag) {
    // There is no fixture here, so the guard provides the main window for the length of the test.
    MainWindowGuard mainWindow;
    struct Case {
        const char* name;
        LONG mediaType, direction;
        bool withWindow;
        std::optional<std::string> failing;
        HRESULT hr;
        // The flag is 1 for a render stream and 0 for a capture stream; it is written once the
        // direction is known, even if the search fails later.
        LONG flag;  // -1: left as it was
    };
    const HRESULT kBroken = MakeHResult(0x80001234u);
    // Failed reads return their own code, but a failing get_Stream gives E_FAIL, as do a wrong
    // media type and a search without a match. In the enumeration row the flag is already 1,
    // because the direction is read before the terminals are listed.
    const Case cases[] = {
        {"render", TAPIMEDIATYPE_VIDEO, TD_RENDER, true, {}, S_OK, 1},
        {"capture", TAPIMEDIATYPE_VIDEO, TD_CAPTURE, true, {}, S_OK, 0},
        {"render without window", TAPIMEDIATYPE_VIDEO, TD_RENDER, false, {}, E_FAIL, 1},
        {"capture without window", TAPIMEDIATYPE_VIDEO, TD_CAPTURE, false, {}, E_FAIL, 0},
        {"audio", TAPIMEDIATYPE_AUDIO, TD_RENDER, true, {}, E_FAIL, -1},
        {"no stream", TAPIMEDIATYPE_VIDEO, TD_RENDER, true, "event.get_Stream", E_FAIL, -1},
        {"media type", TAPIMEDIATYPE_VIDEO, TD_RENDER, true, "stream.get_MediaType", kBroken, -1},
        {"direction", TAPIMEDIATYPE_VIDEO, TD_RENDER, true, "stream.get_Direction", kBroken, -1},
        {"enumeration", TAPIMEDIATYPE_VIDEO, TD_RENDER, true, "stream.EnumerateTerminals", kBroken, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each row keeps scripted failures and counts from reaching the next
        // one.
        World w;
        auto* stream = w.NewStream("stream", c.mediaType, c.direction);
        // The camera comes first and must be passed over because it captures, even on a capture
        // stream.
        stream->terminals.push_back(w.NewTerminal("camera", TAPIMEDIATYPE_VIDEO, TD_CAPTURE));
        if (c.withWindow) stream->terminals.push_back(w.NewTerminal("window", TAPIMEDIATYPE_VIDEO, TD_RENDER, true));
        auto* event = w.NewCallMedia("event", CME_STREAM_ACTIVE, stream);
        if (c.failing) {
            auto dot = c.failing->rfind('.');
            w.Fail(c.failing->substr(0, dot), c.failing->substr(dot + 1), kBroken);
        }
        // An invalid starting pointer, so the null check below proves that the function itself
        // clears the output when it fails.
        ITTerminal* terminal = reinterpret_cast<ITTerminal*>(0x1);
        LONG flag = -1;
        // The event is passed without HandOver: this function borrows it and must not release it.
        EXPECT_EQ(FindVideoRenderTerminal(event, &terminal, &flag), c.hr);
        EXPECT_EQ(flag, c.flag);
        if (c.hr == S_OK) {
            EXPECT_EQ(w.NameOf(terminal), "window");
            // On success the caller receives a reference of its own and has to release it;
            // AtBaseline below would otherwise fail.
            terminal->Release();
        } else {
            EXPECT_EQ(terminal, nullptr);
        }
        EXPECT_TRUE(w.AtBaseline());
    }
}

// ---- placement ----

TEST(PlaceVideoWindow, MakesSixCallsInOrderWhateverTheyReturn) {
    MainWindowGuard mainWindow;
    struct Case {
        const char* name;
        // Slot 0 is the remote picture and slot 1 the preview, placed one window width further
        // right.
        LONG slot, width, height;
        std::vector<std::string> failing;
        std::string position;
        HRESULT result;
    };
    // The left edge is 20 + slot * (width + 20): slot 1 gives 216 for width 176 and 392 for width
    // 352. The absurd width 2147483632 would give 2147483672, past the largest LONG, so the edge
    // stops at 2147483647. An unreadable width falls back to 176 and an unreadable height to 144,
    // each independently of the other.
    const Case cases[] = {
        {"remote", 0, 176, 144, {}, "20,100,176,144", S_OK},
        {"preview", 1, 176, 144, {}, "216,100,176,144", S_OK},
        {"wide preview", 1, 352, 288, {}, "392,100,352,288", S_OK},
        {"absurd width", 1, 0x7FFFFFF0, 144, {}, "2147483647,100,2147483632,144", S_OK},
        {"width unreadable", 1, 352, 288, {"get_Width"}, "216,100,176,288", S_OK},
        {"height unreadable", 0, 352, 288, {"get_Height"}, "20,100,352,144", S_OK},
        {"everything fails", 1, 352, 288,
         {"put_Owner", "put_WindowStyle", "get_Width", "get_Height", "SetWindowPosition", "put_Visible"},
         "216,100,176,144", E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        auto* window = w.NewTerminal("w", TAPIMEDIATYPE_VIDEO, TD_RENDER, true);
        window->width = c.width;
        window->height = c.height;
        for (const auto& op : c.failing) w.Fail("w", op, E_FAIL);
        EXPECT_EQ(PlaceVideoWindow(window, c.slot), c.result);
        // The whole journal is compared, so an extra call would fail as well. The size is read
        // before positioning because the left edge depends on it, and a failed step does not stop
        // those after it.
        EXPECT_EQ(w.Trace(), (std::vector<std::string>{
                                 "w.put_Owner(" + std::to_string(reinterpret_cast<OAHWND>(kMainWnd)) + ")",
                                 "w.put_WindowStyle(0x40800000)", "w.get_Width()", "w.get_Height()",
                                 "w.SetWindowPosition(" + c.position + ")", "w.put_Visible(-1)"}));
        EXPECT_TRUE(w.AtBaseline());
    }
}

TEST_F(DoubleTest, PlaceVideoWindowReturnsWhatShowingReturned) {
    auto* window = world.NewTerminal("w", TAPIMEDIATYPE_VIDEO, TD_RENDER, true);
    // Success other than S_OK must pass through unchanged, which shows that the result is
    // put_Visible's own and not a plain yes or no.
    world.Return("w", "put_Visible", S_FALSE, true);
    EXPECT_EQ(PlaceVideoWindow(window, 0), S_FALSE);
}

}  // namespace
}  // namespace tapi_double
