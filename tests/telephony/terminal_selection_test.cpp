/*
 * Checks how streams of a call are matched with terminals, and the helpers that decision rests on.
 * The main table builds fake streams from each row, applies scripted results, runs
 * SelectTerminalsOnCall once and compares the terminal names left on each stream, in order of
 * selection. Further tests cover the making of a video window, the media support query and the
 * test for a video capture stream. The last one goes through CCallListener and CCallDialer to see
 * that each uses its own address.
 */
#include <optional>

#include "call_dialer.h"
#include "call_listener.h"
#include "call_control_fixture.h"
#include "terminal_selection.h"

namespace tapi_double {
namespace {

constexpr LONG kData = 0x10;
// Differs from E_FAIL and E_OUTOFMEMORY, so a row expecting it shows that the scripted code was
// passed through and not replaced by one of those.
const HRESULT kBroken = MakeHResult(0x80041234u);
const std::string kVideoWindowClass = "{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}";

// One stream of a row. Its position gives its name, s0, s1 and so on, which is how the scripts
// address it.
struct StreamSpec {
    LONG mediaType;
    LONG direction;
    std::vector<std::string> selected;  // names of the terminals selected on it afterwards
};

struct SelectionCase {
    const char* name;
    std::vector<StreamSpec> streams;
    std::vector<Script> scripts;
    HRESULT result;
    bool noCamera = false;
    // Needs a value only when a window is created but does not stay selected. Otherwise the test
    // counts the expected names containing ".window", which gives 2 for AudioAndVideoCall.
    int windowsMade = -1;  // video windows created; by default those that ended up selected
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectTerminalsTest : public DoubleTestWithParam<SelectionCase> {};

TEST_P(SelectTerminalsTest, GivesEachStreamItsTerminal) {
    const auto& c = GetParam();
    auto* address = world.NewAddress("addr", LINEADDRESSTYPE_EMAILNAME, kAudio | kVideo);
    address->AddDevices();
    address->staticTerminals[{kData, TD_CAPTURE}] = world.NewTerminal("addr.modem", kData, TD_CAPTURE);
    if (c.noCamera) address->staticTerminals.erase({kVideo, TD_CAPTURE});
    auto* call = world.NewCall("call", address);
    for (std::size_t i = 0; i < c.streams.size(); ++i)
        call->streams.push_back(
            world.NewStream("s" + std::to_string(i), c.streams[i].mediaType, c.streams[i].direction));
    Apply(world, c.scripts);

    EXPECT_EQ(SelectTerminalsOnCall(address, call->control()), c.result);

    for (std::size_t i = 0; i < c.streams.size(); ++i) {
        SCOPED_TRACE(call->streams[i]->name());
        std::vector<std::string> names;
        for (auto* t : call->streams[i]->terminals) names.push_back(t->name());
        EXPECT_EQ(names, c.streams[i].selected);
    }
    int windowsSelected = 0;
    for (const auto& stream : c.streams)
        for (const auto& name : stream.selected) windowsSelected += name.find(".window") != std::string::npos;
    EXPECT_EQ(static_cast<int>(address->createdTerminals.size()), c.windowsMade < 0 ? windowsSelected : c.windowsMade);
    // Every video window is made for video rendering, with the right class.
    for (const auto& text : world.Trace({"addr.CreateTerminal"}))
        EXPECT_EQ(text, "addr.CreateTerminal(" + kVideoWindowClass + ",32768,1)");
}

// The result is that of the last stream handled: an unreadable s0 followed by a served s1 gives
// S_OK, the reverse gives the read error. A video capture stream gets the camera first and then a
// preview window, whose outcome does not change the result. In PreviewThatCannotBeSelected the
// script's 2 aims at the second SelectTerminal call, so the camera stays, one window is made and
// the result is S_OK. Window numbers follow creation, so the preview is window1 and the render
// stream's is window2.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectTerminalsTest,
    ::testing::Values(
        SelectionCase{"AudioAndVideoCall",
                      {{kAudio, TD_CAPTURE, {"addr.microphone"}},
                       {kAudio, TD_RENDER, {"addr.speaker"}},
                       {kVideo, TD_CAPTURE, {"addr.camera", "addr.window1"}},
                       {kVideo, TD_RENDER, {"addr.window2"}}},
                      {},
                      S_OK},
        SelectionCase{"NoStreamsGivesTheEnumerationsCode", {}, {{"call.EnumerateStreams", S_FALSE}}, S_FALSE},
        SelectionCase{"NoStreamControl", {{kAudio, TD_RENDER, {}}}, {{"call.QI:ITStreamControl", E_NOINTERFACE}},
                      E_NOINTERFACE},
        SelectionCase{"StreamsUnlisted", {{kAudio, TD_RENDER, {}}}, {{"call.EnumerateStreams", kBroken}}, kBroken},
        SelectionCase{"UnreadableFirstStreamIsSkipped",
                      {{kVideo, TD_RENDER, {}}, {kAudio, TD_RENDER, {"addr.speaker"}}},
                      {{"s0.get_MediaType", kBroken}},
                      S_OK},
        SelectionCase{"UnreadableLastStreamDecides",
                      {{kAudio, TD_RENDER, {"addr.speaker"}}, {kAudio, TD_CAPTURE, {}}},
                      {{"s1.get_Direction", kBroken}},
                      kBroken},
        SelectionCase{"LastSelectionDecides",
                      {{kAudio, TD_RENDER, {}}, {kAudio, TD_CAPTURE, {"addr.microphone"}}},
                      {{"s0.SelectTerminal", kBroken}, {"s1.SelectTerminal", S_FALSE}},
                      S_FALSE},
        SelectionCase{"FailedCaptureSelectionGetsNoPreview", {{kVideo, TD_CAPTURE, {}}},
                      {{"s0.SelectTerminal", kBroken}}, kBroken},
        SelectionCase{"PreviewThatCannotBeCreated", {{kVideo, TD_CAPTURE, {"addr.camera"}}},
                      {{"s0.SelectTerminal", S_FALSE, 1}, {"addr.CreateTerminal", kBroken}}, S_FALSE},
        SelectionCase{"PreviewThatCannotBeSelected", {{kVideo, TD_CAPTURE, {"addr.camera"}}},
                      {{"s0.SelectTerminal", kBroken, 2}}, S_OK, false, 1},
        SelectionCase{"NoCameraNoPreview", {{kVideo, TD_CAPTURE, {}}}, {}, E_FAIL, true},
        SelectionCase{"OtherMediaTypeIsServedLikeAudio", {{kData, TD_CAPTURE, {"addr.modem"}}}, {}, S_OK},
        SelectionCase{"MediaTypesAreComparedNotMasked", {{kVideo | kAudio, TD_RENDER, {}}}, {}, E_FAIL},
        SelectionCase{"NoTerminalSupport", {{kAudio, TD_RENDER, {}}}, {{"addr.QI:ITTerminalSupport", kBroken}},
                      kBroken},
        SelectionCase{"WindowClassTextUnavailable", {{kVideo, TD_RENDER, {}}}, {{"COM.StringFromIID", kBroken}},
                      kBroken},
        SelectionCase{"WindowClassStringUnavailable", {{kVideo, TD_RENDER, {}}}, {{"COM.SysAllocString", E_FAIL}},
                      E_OUTOFMEMORY},
        SelectionCase{"EnumerationBreaksOffMidway",
                      {{kAudio, TD_RENDER, {"addr.speaker"}}, {kAudio, TD_CAPTURE, {}}},
                      {{"call.streams.Next", kBroken, 2}},
                      S_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// SysAllocString reports failure only as a null pointer, so the scripted E_FAIL cannot surface and
// the function supplies E_OUTOFMEMORY itself.
TEST_F(DoubleTest, WindowClassCopyFailureFreesTheTextAndAsksNoTerminalSupport) {
    auto* address = world.NewAddress("addr", LINEADDRESSTYPE_EMAILNAME, kVideo);
    world.Fail("COM", "SysAllocString", E_FAIL);
    ITTerminal* terminal = nullptr;
    EXPECT_EQ(CreateVideoRenderTerminal(address, &terminal), E_OUTOFMEMORY);
    EXPECT_EQ(terminal, nullptr);
    // Including the "addr." prefix makes the absence of such entries part of the check: the
    // address was never reached.
    EXPECT_EQ(world.Trace({"COM.", "addr."}),
              (std::vector<std::string>{"COM.StringFromIID()", "COM.SysAllocString(\"" + kVideoWindowClass + "\")",
                                        "COM.CoTaskMemFree()"}));
}

TEST_F(DoubleTest, VideoWindowTerminalComesWithOneReferenceAndNothingLeftOver) {
    auto* address = world.NewAddress("addr", LINEADDRESSTYPE_EMAILNAME, kVideo);
    ITTerminal* terminal = nullptr;
    ASSERT_EQ(CreateVideoRenderTerminal(address, &terminal), S_OK);
    EXPECT_EQ(world.NameOf(terminal), "addr.window1");
    // The single reference belongs to the caller, which is why the test ends with a Release.
    EXPECT_EQ(address->createdTerminals[0]->refs(), 1);
    // The class text may be freed as soon as the string copy exists; the copy is freed last. Both
    // must be gone on success too.
    EXPECT_EQ(world.Trace({"COM."}),
              (std::vector<std::string>{"COM.StringFromIID()", "COM.SysAllocString(\"" + kVideoWindowClass + "\")",
                                        "COM.CoTaskMemFree()", "COM.SysFreeString(\"" + kVideoWindowClass + "\")"}));
    terminal->Release();
}

struct MediaSupportCase {
    const char* name;
    LONG supported;
    std::vector<Script> scripts;
    // Empty lets the double answer from the supported mask; a value replaces that answer, which
    // allows ones the mask would not give.
    std::optional<VARIANT_BOOL> answer;
    bool expected;
};
void PrintTo(const MediaSupportCase& c, std::ostream* os) { *os << c.name; }

class AddressSupportsMediaTypeTest : public DoubleTestWithParam<MediaSupportCase> {};

TEST_P(AddressSupportsMediaTypeTest, Answers) {
    const auto& c = GetParam();
    auto* address = world.NewAddress("addr", LINEADDRESSTYPE_EMAILNAME, c.supported);
    Apply(world, c.scripts);
    if (c.answer) {
        address->overrideAnswer = true;
        address->answer = *c.answer;
    }
    EXPECT_EQ(AddressSupportsMediaType(address, kAudio), c.expected);
}

// VARIANT_TRUE is -1, so an answer of 1 compares unequal and counts as no. FailureWithoutAnAnswer
// has an address that supports audio and still expects false, so the function must start from an
// answer other than VARIANT_TRUE. In the last row the script's trailing true lets the answer
// through despite the failure code.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressSupportsMediaTypeTest,
    ::testing::Values(MediaSupportCase{"Supported", kAudio, {}, {}, true},
                      MediaSupportCase{"SupportedAmongOthers", kAudio | kVideo, {}, {}, true},
                      MediaSupportCase{"NotSupported", kVideo, {}, {}, false},
                      MediaSupportCase{"NoMediaSupport", kAudio, {{"addr.QI:ITMediaSupport", E_NOINTERFACE}}, {}, false},
                      MediaSupportCase{"AnswerFalse", kAudio, {}, VARIANT_FALSE, false},
                      MediaSupportCase{"AnswerOneIsNotTrue", kAudio, {}, VARIANT_BOOL{1}, false},
                      MediaSupportCase{"FailureWithoutAnAnswer", kAudio, {{"addr.QueryMediaType", E_FAIL}}, {}, false},
                      // The result code is not looked at, only the answer.
                      MediaSupportCase{"FailureWithATrueAnswer", kAudio, {{"addr.QueryMediaType", E_FAIL, 0, true}}, VARIANT_TRUE,
                                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The direction is read first, and a failed read ends the check before the media type is asked. A
// direction that reads well but is wrong does not: the video render row still expects one
// get_MediaType call.
TEST_F(DoubleTest, IsVideoCaptureStreamNeedsBothAnswers) {
    struct Case {
        const char* name;
        LONG mediaType, direction;
        const char* failing;
        bool expected;
        bool asksMediaType;
    };
    const Case cases[] = {
        {"video capture", kVideo, TD_CAPTURE, nullptr, true, true},
        {"video render", kVideo, TD_RENDER, nullptr, false, true},
        {"audio capture", kAudio, TD_CAPTURE, nullptr, false, true},
        {"direction unreadable", kVideo, TD_CAPTURE, "get_Direction", false, false},
        {"media type unreadable", kVideo, TD_CAPTURE, "get_MediaType", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per row keeps the scripted failure and the call count from carrying over to
        // the next stream.
        std::string name = "s" + std::to_string(n++);
        auto* stream = world.NewStream(name, c.mediaType, c.direction);
        if (c.failing) world.Fail(name, c.failing, E_FAIL);
        EXPECT_EQ(IsVideoCaptureStream(stream), c.expected);
        EXPECT_EQ(world.CountCalls(name, "get_MediaType"), c.asksMediaType ? 1 : 0);
    }
}

TEST_F(DoubleTest, BothCallObjectsSelectWithTheirOwnAddress) {
    auto* answered = world.NewAddress("answered", LINEADDRESSTYPE_EMAILNAME, kAudio);
    answered->AddDevices();
    auto* chosen = world.NewAddress("chosen", LINEADDRESSTYPE_EMAILNAME, kAudio);
    chosen->AddDevices();
    auto* call = world.NewCall("call");
    // Both objects select on this one stream, so its list grows from answered.speaker to
    // answered.speaker, chosen.speaker. The prefix tells which address supplied the terminal: the
    // listener takes it as an argument, the dialer from m_pAddress.
    call->streams = {world.NewStream("s0", kAudio, TD_RENDER)};

    CCallListener listener;
    EXPECT_EQ(listener.SelectTerminalsOnCall(answered, call->control()), S_OK);
    CCallDialer dialer;
    dialer.m_pAddress = chosen;
    EXPECT_EQ(dialer.SelectTerminalsOnCall(call->control()), S_OK);
    // Cleared so that the dialer's destructor runs without an address.
    dialer.m_pAddress = nullptr;

    std::vector<std::string> names;
    for (auto* t : call->streams[0]->terminals) names.push_back(t->name());
    EXPECT_EQ(names, (std::vector<std::string>{"answered.speaker", "chosen.speaker"}));
}

}  // namespace
}  // namespace tapi_double
