// Video calls: which streams and terminals a call gets for each kind of far end, the
// VP8 offer, a far end that refuses video, and a video call from the line to itself
// with its windows placed in owner windows as the program places them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>

#include <string>
#include <thread>

#include "port/media/video/video_window_terminal.h"
#include "port/ui/window_system.h"
#include "raw_peer.h"
#include "service_fixture.h"
#include "tests/support/call_terminals.h"
#include "video_window.h"
#include "win32.h"

namespace korvane::telephony::testing {
namespace {

using media::video::AsVideoWindowTerminal;
using media::video::VideoWindowTerminal;
using namespace std::chrono_literals;

constexpr LONG kAudio = TAPIMEDIATYPE_AUDIO;
constexpr LONG kVideo = TAPIMEDIATYPE_VIDEO;

const std::vector<StreamSet> kAudioStreams = {
    {kAudio, TD_CAPTURE, {}, 0},
    {kAudio, TD_RENDER, {}, 0},
};
const std::vector<StreamSet> kAudioVideoStreams = {
    {kAudio, TD_CAPTURE, {}, 0},
    {kAudio, TD_RENDER, {}, 0},
    {kVideo, TD_CAPTURE, {}, 0},
    {kVideo, TD_RENDER, {}, 0},
};
// After selection: the camera and its preview window on the capture stream, a window
// for the far end's picture on the render stream.
const std::vector<StreamSet> kSelectedAudioVideo = {
    {kAudio, TD_CAPTURE, {TD_CAPTURE}, 0},
    {kAudio, TD_RENDER, {TD_RENDER}, 0},
    {kVideo, TD_CAPTURE, {TD_CAPTURE, TD_RENDER}, 1},
    {kVideo, TD_RENDER, {TD_RENDER}, 1},
};

std::string Sdp(const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
           media;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VideoStreams, OutgoingCallsGetTheStreamsOfTheirMediaAndOnlyFittingTerminals) {
    Client client;
    for (auto [media, expected] : {std::pair{kAudio, kAudioStreams}, std::pair{kAudio | kVideo, kAudioVideoStreams}}) {
        SCOPED_TRACE(media);
        ITBasicCallControl* call = client.Call(L"bob@127.0.0.1", nullptr, media);
        ASSERT_NE(nullptr, call);
        EXPECT_EQ(expected, StreamsOf(call));
        SelectTerminals(client.address, call);
        if (media & kVideo) {
            EXPECT_EQ(kSelectedAudioVideo, StreamsOf(call));
        }
        call->Release();
    }

    // A window renders video only; the camera captures on the capture stream only.
    ITBasicCallControl* call = client.Call(L"bob@127.0.0.1", nullptr, kAudio | kVideo);
    ASSERT_NE(nullptr, call);
    ITStreamControl* control = nullptr;
    call->QueryInterface(IID_ITStreamControl, reinterpret_cast<void**>(&control));
    IEnumStream* streams = nullptr;
    control->EnumerateStreams(&streams);
    control->Release();
    ITStream* all[4] = {};
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, streams->Next(4, all, &fetched));
    streams->Release();
    ITTerminal* window = test_support::CreateVideoWindow(client.address, false);
    ASSERT_NE(nullptr, window);
    ITTerminalSupport* support = nullptr;
    client.address->QueryInterface(IID_ITTerminalSupport, reinterpret_cast<void**>(&support));
    ITTerminal* camera = nullptr;
    ASSERT_EQ(S_OK, support->GetDefaultStaticTerminal(kVideo, TD_CAPTURE, &camera));
    support->Release();
    EXPECT_EQ(E_INVALIDARG, all[0]->SelectTerminal(window));  // audio capture
    EXPECT_EQ(E_INVALIDARG, all[1]->SelectTerminal(window));  // audio render
    EXPECT_EQ(E_INVALIDARG, all[1]->SelectTerminal(camera));
    EXPECT_EQ(E_INVALIDARG, all[3]->SelectTerminal(camera));  // video render
    EXPECT_EQ(S_OK, all[3]->SelectTerminal(window));
    EXPECT_EQ(S_FALSE, all[3]->SelectTerminal(window));
    EXPECT_EQ(E_POINTER, all[3]->SelectTerminal(nullptr));
    EXPECT_EQ((StreamSet{kVideo, TD_RENDER, {TD_RENDER}, 1}), StreamsOf(call)[3]);
    camera->Release();
    window->Release();
    for (ITStream* s : all) s->Release();
    call->Release();
}

struct OfferCase {
    const char* name;
    std::string video;  // the offer's video line, after its audio line
    std::vector<StreamSet> streams;
    std::vector<std::string> inAnswer;
};

TEST(VideoStreams, IncomingCallsGetVideoStreamsFromTheOffersVideoLine) {
    const OfferCase cases[] = {
        {"audio only", "", kAudioStreams, {"m=audio "}},
        {"video refused in the offer", "m=video 0 RTP/AVP 96\r\n", kAudioStreams, {"m=video 0 "}},
        {"VP8", "m=video 40002 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n", kAudioVideoStreams,
         {"a=rtpmap:97 VP8/90000", "a=rtcp-fb:* nack pli", "a=rtcp-fb:* ccm fir"}},
        {"VP8 with feedback profile", "m=video 40002 RTP/AVPF 97\r\na=rtpmap:97 VP8/90000\r\n", kAudioVideoStreams,
         {"RTP/AVPF 97\r\n"}},
        // Offered but with nothing in common: the streams exist and never carry media.
        {"H.264 only", "m=video 40002 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n", kAudioVideoStreams,
         {"m=video 0 "}},
    };
    int port = LinePort();
    Client listener;
    listener.Listen();
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        static int calls = 0;  // a fresh Call-ID each time, also when the test repeats
        std::string id = "offer-" + std::to_string(++calls);
        peer.Send(peer.Invite(port, id, Sdp(c.video)), port);
        ITBasicCallControl* call = nullptr;
        ASSERT_TRUE(listener.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
            for (const RecordedEvent& e : events)
                if (e.type == TE_CALLSTATE && e.state == CS_OFFERING && StatesOf(events, e.call).size() == 1) {
                    call = e.call;
                    return true;
                }
            return false;
        }));
        EXPECT_EQ(c.streams, StreamsOf(call));
        ASSERT_EQ(S_OK, call->Answer());
        auto ok = peer.WaitResponse(id, 200);
        ASSERT_TRUE(ok);
        std::string answer = BodyOf(*ok);
        for (const std::string& part : c.inAnswer) EXPECT_TRUE(Contains(answer, part)) << part << "\n" << answer;
        EXPECT_EQ(c.streams.size() == 2 && c.video.empty(), !Contains(answer, "m=video")) << answer;
        call->Disconnect(DC_NORMAL);
        ASSERT_TRUE(listener.sink.WaitForState(call, CS_DISCONNECTED));
    }
}

// A far end that answers our video offer without video: the call goes on with audio and
// the video streams never become active.
TEST(VideoStreams, FarEndRefusingVideoKeepsTheCallWithInactiveVideoStreams) {
    const std::pair<const char*, std::string> answers[] = {
        {"no video line", ""},
        {"video line with port 0", "m=video 0 RTP/AVP 96\r\n"},
    };
    for (const auto& [name, video] : answers) {
        SCOPED_TRACE(name);
        RawPeer peer;
        Client dialer;
        std::wstring dest = L"peer@127.0.0.1:" + std::to_wstring(peer.Port());
        ITBasicCallControl* call = Dial(dialer, dest, kAudio | kVideo, Terminals::AsTheProgram);
        ASSERT_NE(nullptr, call);
        std::optional<std::string> invite;
        while (auto m = peer.Receive(5s))
            if (m->rfind("INVITE ", 0) == 0) {
                invite = m;
                break;
            }
        ASSERT_TRUE(invite);
        // The offer: audio, and VP8 on its own line with keyframe requests.
        std::string offer = BodyOf(*invite);
        for (const char* part : {"m=audio ", "m=video ", "a=rtpmap:96 VP8/90000", "a=rtcp-fb:* nack pli",
                                 "a=rtcp-fb:* ccm fir"})
            EXPECT_TRUE(Contains(offer, part)) << part << "\n" << offer;
        EXPECT_LT(offer.find("m=audio "), offer.find("m=video "));
        peer.Send(peer.Respond(*invite, 200, "OK", Sdp(video)), LinePort());
        ASSERT_TRUE(dialer.sink.WaitForState(call, CS_CONNECTED));
        // Our audio leaves; had the video started, its first packet would by now too.
        ASSERT_TRUE(dialer.sink.WaitFor([&](const std::vector<RecordedEvent>& events) {
            return HasMedia(events, call, CME_STREAM_ACTIVE, kAudio, TD_CAPTURE);
        }));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(kSelectedAudioVideo, StreamsOf(call));
        ASSERT_EQ(S_OK, call->Disconnect(DC_NORMAL));
        ASSERT_TRUE(dialer.sink.WaitForState(call, CS_DISCONNECTED));
        for (const RecordedEvent& e : dialer.sink.Events())
            EXPECT_FALSE(e.type == TE_CALLMEDIA && e.streamMedia == kVideo) << "video media event " << e.media;
        call->Release();
    }
}

// ---- a video call with windows ------------------------------------------------------

QApplication* g_app = nullptr;

// Real widgets without a display, made by the first test that needs them.
void Application() {
    if (g_app != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "service_tests";
    static char* argv[] = {name, nullptr};
    g_app = new QApplication(argc, argv);
}

class ApplicationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
    }
};
const auto* const g_appEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Delivers the UI thread's events until pred holds; whether it did in time.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    QDeadlineTimer deadline(static_cast<qint64>(timeout.count()));
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A shown dialog stand-in with a window handle.
struct Owner {
    QWidget* widget = new QWidget;
    HWND handle = ui::Register(widget, ui::WindowKind::Dialog, nullptr, 0, 0);
    Owner() {
        widget->resize(600, 400);
        widget->show();
    }
    ~Owner() { DestroyWindow(handle); }
    int Children() const { return static_cast<int>(widget->findChildren<QWidget*>().size()); }
};

// What the dispatcher does with an active video stream's window.
void Place(ITTerminal* terminal, const Owner& owner, int slot) {
    IVideoWindow* window = nullptr;
    ASSERT_EQ(S_OK, terminal->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)));
    window->put_Owner(reinterpret_cast<OAHWND>(owner.handle));
    window->put_WindowStyle(WS_CHILD | WS_BORDER);
    LONG w = 0, h = 0;
    window->get_Width(&w);
    window->get_Height(&h);
    window->SetWindowPosition((w + 20) * slot + 20, 100, w, h);
    EXPECT_EQ(S_OK, window->put_Visible(OATRUE));
    window->Release();
}

bool AllVideoActive(RecordingSink& sink, ITBasicCallControl* call) {
    auto events = sink.Events();
    return HasMedia(events, call, CME_STREAM_ACTIVE, kVideo, TD_CAPTURE) &&
           HasMedia(events, call, CME_STREAM_ACTIVE, kVideo, TD_RENDER);
}

TEST(VideoCall, PicturesFlowOnlyOnceConnectedAndTheWindowsGoWithTheCall) {
    Application();
    std::wstring line = OwnLine();
    Owner callerDialog, calleeDialog;
    {
        Client listener;
        listener.Listen();
        Client dialer;
        auto [out, in] = DialUntilOffered(dialer, listener, line, kAudio | kVideo, Terminals::AsTheProgram);
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(kAudioVideoStreams, StreamsOf(in));  // offered by the caller
        SelectTerminals(listener.address, in);
        EXPECT_EQ(kSelectedAudioVideo, StreamsOf(in));

        struct Side {
            ITBasicCallControl* call;
            RecordingSink& sink;
            const Owner& dialog;
            VideoWindowTerminal* remote = nullptr;
            VideoWindowTerminal* preview = nullptr;
        };
        Side sides[] = {{out, dialer.sink, callerDialog}, {in, listener.sink, calleeDialog}};
        std::vector<ITTerminal*> windows;
        for (Side& side : sides) {
            ITTerminal* remote = TerminalOn(side.call, kVideo, TD_RENDER, TD_RENDER);
            ITTerminal* preview = TerminalOn(side.call, kVideo, TD_CAPTURE, TD_RENDER);
            ASSERT_NE(nullptr, remote);
            ASSERT_NE(nullptr, preview);
            side.remote = AsVideoWindowTerminal(remote);
            side.preview = AsVideoWindowTerminal(preview);
            windows.push_back(remote);
            windows.push_back(preview);
        }

        // Ringing: no camera open, no picture anywhere.
        ASSERT_TRUE(dialer.sink.WaitForState(out, CS_INPROGRESS));
        std::this_thread::sleep_for(500ms);
        for (Side& side : sides) {
            EXPECT_EQ(0u, side.preview->FramesPushed());
            EXPECT_EQ(0u, side.remote->FramesPushed());
        }

        ASSERT_EQ(S_OK, in->Answer());
        for (Side& side : sides) {
            ASSERT_TRUE(side.sink.WaitForState(side.call, CS_CONNECTED));
            ASSERT_TRUE(PumpUntil([&] { return AllVideoActive(side.sink, side.call); }));
            Place(side.remote, side.dialog, 0);
            Place(side.preview, side.dialog, 1);
            EXPECT_EQ(QRect(20, 100, 176, 144), side.remote->Widget()->geometry());
            EXPECT_EQ(QRect(216, 100, 176, 144), side.preview->Widget()->geometry());
        }
        // Each side paints the far end's decoded pictures and its own preview.
        for (Side& side : sides) {
            EXPECT_TRUE(PumpUntil([&] { return side.remote->FramesPainted() > 2 && side.preview->FramesPainted() > 2; }))
                << side.remote->FramesPainted() << " remote, " << side.preview->FramesPainted() << " preview";
            EXPECT_EQ(2, side.dialog.Children());
        }

        ASSERT_EQ(S_OK, out->Disconnect(DC_NORMAL));
        for (Side& side : sides) {
            ASSERT_TRUE(side.sink.WaitForState(side.call, CS_DISCONNECTED));
            auto events = side.sink.Events();
            EXPECT_TRUE(HasMedia(events, side.call, CME_STREAM_INACTIVE, kVideo, TD_CAPTURE));
            EXPECT_TRUE(HasMedia(events, side.call, CME_STREAM_INACTIVE, kVideo, TD_RENDER));
        }
        for (ITTerminal* t : windows) t->Release();
        out->Release();
        in->Release();
    }
    // Nothing holds the windows once the call and its events are gone: both dialogs are
    // back to their idle look.
    EXPECT_TRUE(PumpUntil([&] { return callerDialog.Children() == 0 && calleeDialog.Children() == 0; }))
        << callerDialog.Children() << " and " << calleeDialog.Children() << " windows left";
}

}  // namespace
}  // namespace korvane::telephony::testing
