// The video window terminal: its COM face, placement inside an owner window as the
// dispatcher does it, calls from other threads, its lifetime against the owner's, and
// the frames it paints.
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "video_fixture.h"
#include "win32.h"

namespace video_test {
namespace {

using korvane::media::video::AsVideoWindowTerminal;
using korvane::media::video::CreateVideoWindowTerminal;
using korvane::media::video::kMaxFrameSide;
using korvane::media::video::PixelFormat;
using korvane::media::video::VideoFrame;
using korvane::media::video::VideoWindowTerminal;

// Registration runs during static initialisation, before RUN_ALL_TESTS starts, which is when
// GoogleTest needs to hear of an environment. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// A solid picture, or one whose left half is `color` and right half `right`.
struct Picture {
    // `right` left at 0 means one solid colour. Opaque black can still be asked for as a right
    // half, because qRgb(0, 0, 0) is 0xff000000 and not 0.
    Picture(int w, int h, QRgb color, QRgb right = 0) : width(w), height(h), pixels(std::size_t(w) * h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[std::size_t(y) * w + x] = (right != 0 && x >= w / 2) ? right : color;
    }
    // The frame only points into `pixels`, so the Picture has to outlive each use of it. The
    // stride is in bytes: a 352 pixel row is 1408.
    VideoFrame Frame() const {
        return VideoFrame{reinterpret_cast<const std::uint8_t*>(pixels.data()), width, height, width * 4,
                          PixelFormat::Bgrx};
    }
    int width;
    int height;
    std::vector<QRgb> pixels;  // 0xffRRGGBB words: BGRx bytes
};

// The same halves as a decoder hands them over: I420 in BT.601 video range.
struct PlanarPicture {
    // `v` takes its size from `u`, which works only because `u` is declared before it. Chroma is
    // halved both ways: 352 x 288 gives 101376 luma samples and 25344 in each chroma plane. Width
    // and height should be even, or the last column or row has no chroma.
    PlanarPicture(int w, int h, const std::uint8_t left[3], const std::uint8_t right[3])
        : width(w), height(h), luma(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size()) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) luma[std::size_t(y) * w + x] = (x < w / 2 ? left : right)[0];
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // One chroma sample spans two luma columns, so the split falls at w / 4 here and
                // at w / 2 in the luma loop. For a width of 352 that is sample 88, which stands
                // for pixel 176.
                u[std::size_t(y) * (w / 2) + x] = (x < w / 4 ? left : right)[1];
                v[std::size_t(y) * (w / 2) + x] = (x < w / 4 ? left : right)[2];
            }
    }
    VideoFrame Frame() const {
        VideoFrame f{luma.data(), width, height, width, PixelFormat::I420};
        f.u = u.data();
        f.v = v.data();
        // Chroma rows have their own stride, half the luma stride, as the planes are packed
        // without padding.
        f.chromaStride = width / 2;
        return f;
    }
    int width;
    int height;
    std::vector<std::uint8_t> luma, u, v;
};

// Video range YUV held in 8 bits does not convert back to exact RGB, so each channel may be off by
// up to 6. Use it for I420 frames; BGRx pictures are compared exactly.
bool Near(QRgb got, QRgb want) {
    return std::abs(qRed(got) - qRed(want)) <= 6 && std::abs(qGreen(got) - qGreen(want)) <= 6 &&
           std::abs(qBlue(got) - qBlue(want)) <= 6;
}

// The window the way the dispatcher leaves it: owned, bordered, at its slot, visible.
void Place(VideoWindowTerminal* t, const OwnerWindow& owner, LONG left) {
    // An ASSERT in a helper returns from Place alone. The failure is recorded, but the calling
    // test carries on with a window that is only partly placed.
    ASSERT_EQ(t->put_Owner(owner.Owner()), S_OK);
    ASSERT_EQ(t->put_WindowStyle(WS_CHILD | WS_BORDER), S_OK);
    LONG w = 0, h = 0;
    ASSERT_EQ(t->get_Width(&w), S_OK);
    ASSERT_EQ(t->get_Height(&h), S_OK);
    // The terminal's own size is read and handed back, so this call moves the window without
    // resizing it.
    ASSERT_EQ(t->SetWindowPosition(left, 100, w, h), S_OK);
    ASSERT_EQ(t->put_Visible(OATRUE), S_OK);
}

using VideoWindowTerminalTest = VideoTest;

TEST_F(VideoWindowTerminalTest, IsOneRenderTerminalObjectWithBothInterfaces) {
    ITTerminal* terminal = nullptr;
    BSTR cls = nullptr;
    {
        LPOLESTR text = nullptr;
        // StringFromIID serves for a class id too, since both are GUIDs. Its text comes from the
        // COM task allocator while the factory takes a BSTR, hence the copy and two different ways
        // of freeing.
        ASSERT_EQ(StringFromIID(CLSID_VideoWindowTerm, &text), S_OK);
        cls = SysAllocString(text);
        CoTaskMemFree(text);
    }
    ASSERT_EQ(CreateVideoWindowTerminal(cls, TAPIMEDIATYPE_VIDEO, TD_RENDER, &terminal), S_OK);
    SysFreeString(cls);
    ASSERT_NE(terminal, nullptr);

    IVideoWindow* window = nullptr;
    IUnknown* fromTerminal = nullptr;
    IUnknown* fromWindow = nullptr;
    ITTerminal* again = nullptr;
    ASSERT_EQ(terminal->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
    ASSERT_EQ(terminal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromTerminal)), S_OK);
    ASSERT_EQ(window->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromWindow)), S_OK);
    ASSERT_EQ(window->QueryInterface(IID_ITTerminal, reinterpret_cast<void**>(&again)), S_OK);
    // COM identity: asking any interface of an object for IUnknown must give the same pointer, so
    // equal pointers prove that both interfaces belong to one object.
    EXPECT_EQ(fromTerminal, fromWindow);  // one object
    EXPECT_EQ(again, terminal);
    EXPECT_NE(AsVideoWindowTerminal(terminal), nullptr);

    // The pointer starts as a non-null dummy, so finding null afterwards proves that the failed
    // call cleared it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(terminal->QueryInterface(IID_ITStream, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(terminal->QueryInterface(IID_ITTerminal, nullptr), E_POINTER);

    TERMINAL_DIRECTION direction = TD_CAPTURE;
    LONG media = 0;
    BSTR name = nullptr;
    EXPECT_EQ(terminal->get_Direction(&direction), S_OK);
    EXPECT_EQ(direction, TD_RENDER);
    EXPECT_EQ(terminal->get_MediaType(&media), S_OK);
    EXPECT_EQ(media, TAPIMEDIATYPE_VIDEO);
    ASSERT_EQ(terminal->get_Name(&name), S_OK);
    EXPECT_GT(SysStringLen(name), 0u);
    SysFreeString(name);
    EXPECT_EQ(terminal->get_Direction(nullptr), E_POINTER);
    EXPECT_EQ(terminal->get_MediaType(nullptr), E_POINTER);
    EXPECT_EQ(terminal->get_Name(nullptr), E_POINTER);
    EXPECT_EQ(window->get_Width(nullptr), E_POINTER);
    EXPECT_EQ(window->get_Height(nullptr), E_POINTER);

    // Four references handed out, one from the factory: all counted on the one object.
    EXPECT_EQ(RefCount(terminal), 5u);
    again->Release();
    fromWindow->Release();
    fromTerminal->Release();
    window->Release();
    EXPECT_EQ(terminal->Release(), 0u);
}

TEST_F(VideoWindowTerminalTest, FactoryTakesOnlyTheVideoWindowClassForVideoRender) {
    struct Case {
        const wchar_t* cls;
        LONG media;
        TERMINAL_DIRECTION direction;
        HRESULT expected;
    };
    // The class must be the full braced GUID with nothing after it, though the case of the hex
    // digits does not matter. The media type must be exactly video: a mask that adds audio is
    // refused. Each failing row departs from the good one in a single respect.
    const Case cases[] = {
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}", TAPIMEDIATYPE_VIDEO, TD_RENDER, S_OK},
        {L"{f7438990-d6eb-11d0-82a6-00aa00b5ca1b}", TAPIMEDIATYPE_VIDEO, TD_RENDER, S_OK},
        {L"F7438990-D6EB-11D0-82A6-00AA00B5CA1B", TAPIMEDIATYPE_VIDEO, TD_RENDER, E_INVALIDARG},
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}x", TAPIMEDIATYPE_VIDEO, TD_RENDER, E_INVALIDARG},
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1}", TAPIMEDIATYPE_VIDEO, TD_RENDER, E_INVALIDARG},
        {L"{21D6D48E-A88B-11D0-83DD-00AA003CCABD}", TAPIMEDIATYPE_VIDEO, TD_RENDER, E_INVALIDARG},
        {L"", TAPIMEDIATYPE_VIDEO, TD_RENDER, E_INVALIDARG},
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}", TAPIMEDIATYPE_AUDIO, TD_RENDER, E_INVALIDARG},
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}", TAPIMEDIATYPE_VIDEO | TAPIMEDIATYPE_AUDIO, TD_RENDER, E_INVALIDARG},
        {L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}", TAPIMEDIATYPE_VIDEO, TD_CAPTURE, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.cls << " media " << c.media << " direction " << c.direction);
        BSTR cls = SysAllocString(c.cls);
        // A non-null start value again, so that a refused call is seen to set the result to null.
        ITTerminal* terminal = reinterpret_cast<ITTerminal*>(1);
        EXPECT_EQ(CreateVideoWindowTerminal(cls, c.media, c.direction, &terminal), c.expected);
        SysFreeString(cls);
        if (c.expected == S_OK) {
            ASSERT_NE(terminal, nullptr);
            EXPECT_EQ(terminal->Release(), 0u);
        } else {
            EXPECT_EQ(terminal, nullptr);
        }
    }
    ITTerminal* terminal = nullptr;
    // A null class or a null result pointer is E_POINTER, kept apart from the E_INVALIDARG given
    // for a string that names no accepted class.
    EXPECT_EQ(CreateVideoWindowTerminal(nullptr, TAPIMEDIATYPE_VIDEO, TD_RENDER, &terminal), E_POINTER);
    BSTR cls = SysAllocString(L"{F7438990-D6EB-11D0-82A6-00AA00B5CA1B}");
    EXPECT_EQ(CreateVideoWindowTerminal(cls, TAPIMEDIATYPE_VIDEO, TD_RENDER, nullptr), E_POINTER);
    SysFreeString(cls);
}

TEST_F(VideoWindowTerminalTest, PlacedInsideTheOwnerAtItsSlotAndShown) {
    OwnerWindow owner;
    VideoWindowTerminal* remote = VideoWindowTerminal::Create(L"remote");
    VideoWindowTerminal* preview = VideoWindowTerminal::Create(L"preview");
    LONG w = 0, h = 0;
    ASSERT_EQ(remote->get_Width(&w), S_OK);
    ASSERT_EQ(remote->get_Height(&h), S_OK);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    ASSERT_NE(remote->Widget(), nullptr);
    EXPECT_FALSE(remote->Widget()->isVisible());  // nothing shows before it is placed

    Place(remote, owner, 20);
    // Slot n starts at (width + gap) * n + margin; for slot 1 that is (176 + 20) * 1 + 20 = 216,
    // the value expected in the loop below.
    Place(preview, owner, (176 + 20) * 1 + 20);
    for (auto [t, left] : {std::pair{remote, 20}, std::pair{preview, 216}}) {
        QWidget* widget = t->Widget();
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget(), owner.Widget());
        EXPECT_FALSE(widget->isWindow());
        // The widget is a child, so its geometry is relative to the owner and equals the numbers
        // passed to SetWindowPosition. The border lies inside these 176 x 144 pixels and does not
        // add to them.
        EXPECT_EQ(widget->geometry(), QRect(left, 100, 176, 144));
        EXPECT_TRUE(widget->isVisible());
    }

    ASSERT_EQ(remote->SetWindowPosition(10, 20, 352, 288), S_OK);
    EXPECT_EQ(remote->get_Width(&w), S_OK);
    EXPECT_EQ(remote->get_Height(&h), S_OK);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
    EXPECT_EQ(remote->Widget()->geometry(), QRect(10, 20, 352, 288));
    ASSERT_EQ(remote->put_Visible(OAFALSE), S_OK);
    EXPECT_FALSE(remote->Widget()->isVisible());
    ASSERT_EQ(remote->put_Visible(OATRUE), S_OK);
    EXPECT_TRUE(remote->Widget()->isVisible());

    // Owner 0 takes the window out of the dialog.
    ASSERT_EQ(preview->put_Owner(0), S_OK);
    EXPECT_EQ(preview->Widget()->parentWidget(), nullptr);
    remote->Release();
    preview->Release();
}

TEST_F(VideoWindowTerminalTest, RefusesBadArgumentsAndKeepsItsState) {
    OwnerWindow owner;
    VideoWindowTerminal* t = VideoWindowTerminal::Create(L"remote");
    Place(t, owner, 20);
    OwnerWindow gone;
    // The handle is taken while its window lives and tried after Destroy, which makes it a value
    // that was once valid. The 0x12345 below covers one that never came from an owner here.
    const OAHWND stale = gone.Owner();
    gone.Destroy();

    EXPECT_EQ(t->put_Owner(stale), E_INVALIDARG);
    EXPECT_EQ(t->put_Owner(static_cast<OAHWND>(0x12345)), E_INVALIDARG);
    // OATRUE is -1, the automation form of true, so a plain 1 is not accepted as a boolean.
    EXPECT_EQ(t->put_Visible(1), E_INVALIDARG);
    struct Position {
        LONG l, t, w, h;
    };
    // Each row has one value out of range and the rest good, so no check can hide behind another.
    // Sizes go one past the limits, -1 and kMaxFrameSide + 1; offsets are 2097152 in either
    // direction.
    for (const Position& p : {Position{0, 0, -1, 144}, Position{0, 0, 176, -1}, Position{0, 0, kMaxFrameSide + 1, 144},
                              Position{0, 0, 176, kMaxFrameSide + 1}, Position{-(1 << 21), 0, 176, 144},
                              Position{0, 1 << 21, 176, 144}}) {
        SCOPED_TRACE(testing::Message() << p.l << "," << p.t << " " << p.w << "x" << p.h);
        EXPECT_EQ(t->SetWindowPosition(p.l, p.t, p.w, p.h), E_INVALIDARG);
    }
    // The state is compared with what Place set up, after all the refusals, so a call that failed
    // but had already applied part of its change would show here.
    LONG w = 0, h = 0;
    t->get_Width(&w);
    t->get_Height(&h);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    EXPECT_EQ(t->Widget()->parentWidget(), owner.Widget());
    EXPECT_EQ(t->Widget()->geometry(), QRect(20, 100, 176, 144));
    EXPECT_TRUE(t->Widget()->isVisible());
    t->Release();
}

TEST_F(VideoWindowTerminalTest, CallsFromAnotherThreadChangeTheWidgetOnTheUiThread) {
    OwnerWindow owner;
    VideoWindowTerminal* t = nullptr;
    std::atomic<bool> done{false};
    std::vector<HRESULT> results;
    // The calls are made on a plain thread while the test thread, which is the UI thread, waits in
    // WaitUntil. `t` and `results` have no lock: the test thread reads them only after join, which
    // orders the writes before the reads.
    std::thread caller([&] {
        t = VideoWindowTerminal::Create(L"remote");  // made off the UI thread: no widget yet
        // The missing widget is turned into an HRESULT so that it is checked with the other
        // results on the test thread.
        results.push_back(t->Widget() == nullptr ? S_OK : E_FAIL);
        results.push_back(t->put_Owner(owner.Owner()));
        results.push_back(t->put_WindowStyle(WS_CHILD | WS_BORDER));
        results.push_back(t->SetWindowPosition(216, 100, 176, 144));
        results.push_back(t->put_Visible(OATRUE));
        done = true;
    });
    // The wait comes before the join so that the UI thread can serve work the calls send to it.
    // Joining first would block the very thread that has to change the widget.
    bool finished = WaitUntil([&] { return done.load(); });
    caller.join();
    // This assertion must follow the join: leaving the test with a joinable std::thread would end
    // the process through std::terminate.
    ASSERT_TRUE(finished);
    for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
    QWidget* widget = t->Widget();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(widget->parentWidget(), owner.Widget());
    EXPECT_EQ(widget->geometry(), QRect(216, 100, 176, 144));
    EXPECT_TRUE(widget->isVisible());

    // The last release from another thread hands the deletion to the UI thread.
    QPointer<QWidget> watched = widget;
    std::thread releaser([&] { t->Release(); });
    // The UI thread is blocked in join here, so this passes only if Release does not wait for it.
    // The deletion happens later, once WaitUntil lets the UI thread run, and QPointer turns null
    // when the widget dies.
    releaser.join();
    EXPECT_TRUE(WaitUntil([&] { return watched.isNull(); }));
    EXPECT_TRUE(owner.Widget()->findChildren<QWidget*>().isEmpty());
}

TEST_F(VideoWindowTerminalTest, LastReleaseHidesAndDeletesTheWindow) {
    OwnerWindow owner;
    VideoWindowTerminal* remote = VideoWindowTerminal::Create(L"remote");
    VideoWindowTerminal* preview = VideoWindowTerminal::Create(L"preview");
    Place(remote, owner, 20);
    Place(preview, owner, 216);
    QPointer<QWidget> watched = remote->Widget();
    // findChildren searches the whole tree below the owner, so 2 means one widget for each
    // terminal and no helper widgets nested inside them.
    EXPECT_EQ(owner.Widget()->findChildren<QWidget*>().size(), 2);

    remote->AddRef();
    remote->Release();  // not the last reference
    EXPECT_FALSE(watched.isNull());
    remote->Release();
    // No events are processed between the release and this check, so a last release on the UI
    // thread has to delete the widget at once, not queue the deletion.
    EXPECT_TRUE(watched.isNull());
    preview->Release();
    EXPECT_TRUE(owner.Widget()->findChildren<QWidget*>().isEmpty());  // the dialog looks idle again
}

TEST_F(VideoWindowTerminalTest, OwnerDestroyedFirstLeavesNoDanglingWindow) {
    auto owner = std::make_unique<OwnerWindow>();
    VideoWindowTerminal* t = VideoWindowTerminal::Create(L"remote");
    Place(t, *owner, 20);
    owner->Destroy();
    // Qt deletes child widgets along with their parent, so the terminal's widget is gone although
    // the terminal is still referenced. The terminal has to report null here, not the old pointer.
    EXPECT_EQ(t->Widget(), nullptr);

    // Counted after the owner is gone, so any growth below can only come from the calls on the
    // terminal.
    const auto topLevels = QApplication::topLevelWidgets().size();
    EXPECT_EQ(t->SetWindowPosition(20, 100, 176, 144), S_OK);
    EXPECT_EQ(t->put_WindowStyle(WS_CHILD | WS_BORDER), S_OK);
    EXPECT_EQ(t->put_Visible(OATRUE), S_OK);
    EXPECT_EQ(t->Widget(), nullptr);  // not remade as a stray window
    EXPECT_EQ(QApplication::topLevelWidgets().size(), topLevels);
    LONG w = 0;
    EXPECT_EQ(t->get_Width(&w), S_OK);
    EXPECT_EQ(w, 176);
    Picture white(16, 16, 0xffffffff);
    // A frame is accepted even with no window to show it. Pump then gives anything queued for the
    // lost window its chance to run.
    EXPECT_TRUE(t->PushFrame(white.Frame()));
    Pump();

    // A new owner gets a new window.
    OwnerWindow next;
    EXPECT_EQ(t->put_Owner(next.Owner()), S_OK);
    ASSERT_NE(t->Widget(), nullptr);
    EXPECT_EQ(t->Widget()->parentWidget(), next.Widget());
    // put_Visible is not called again for the new owner, so visibility is remembered by the
    // terminal and applied to each window it makes.
    EXPECT_TRUE(t->Widget()->isVisible());
    t->Release();
    EXPECT_TRUE(next.Widget()->findChildren<QWidget*>().isEmpty());
}

TEST_F(VideoWindowTerminalTest, PaintsBlackUntilAFrameThenTheFrameScaledInsideTheBorder) {
    OwnerWindow owner;
    VideoWindowTerminal* t = VideoWindowTerminal::Create(L"remote");
    Place(t, owner, 20);
    QImage shot = Shot(t);
    ASSERT_EQ(shot.size(), QSize(176, 144));
    EXPECT_EQ(shot.pixel(88, 72), qRgb(0, 0, 0));

    // CIF, left half red, right half blue, into 176 x 144.
    Picture halves(352, 288, qRgb(255, 0, 0), qRgb(0, 0, 255));
    ASSERT_TRUE(t->PushFrame(halves.Frame()));
    shot = Shot(t);
    // The border takes one pixel on every side, leaving 174 x 142 for the picture: columns 1 to
    // 174 and rows 1 to 142. Pixels (1, 72) and (174, 142) are therefore the outermost that carry
    // the frame.
    EXPECT_EQ(shot.pixel(0, 72), qRgb(0, 0, 0));  // the border
    EXPECT_EQ(shot.pixel(175, 72), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(88, 0), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(1, 72), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(40, 72), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(130, 72), qRgb(0, 0, 255));
    EXPECT_EQ(shot.pixel(174, 142), qRgb(0, 0, 255));

    // No new frame is pushed after the style change, so the terminal must keep the last one and
    // scale it afresh, now to the full 176 x 144.
    ASSERT_EQ(t->put_WindowStyle(WS_CHILD), S_OK);
    shot = Shot(t);
    EXPECT_EQ(shot.pixel(0, 72), qRgb(255, 0, 0));  // no border: the picture reaches the edge
    EXPECT_EQ(shot.pixel(175, 143), qRgb(0, 0, 255));

    // The decoder's I420, converted once to the window's size and colours.
    const std::uint8_t red[3] = {81, 90, 240}, blue[3] = {41, 240, 110};
    // The triples are Y, U, V. For red, Y 81 is 65 above black and V 240 is 112 above neutral: R =
    // 1.164 * 65 + 1.596 * 112, about 254, while G and B come out near 0. The blue triple gives B
    // of about 255 in the same way.
    PlanarPicture planar(352, 288, red, blue);
    ASSERT_EQ(t->put_WindowStyle(WS_CHILD | WS_BORDER), S_OK);
    ASSERT_TRUE(t->PushFrame(planar.Frame()));
    // Without the copy the check would notice: luma 16 with the red chroma gives R of about 179,
    // far outside the 6 that Near allows.
    planar.luma.assign(planar.luma.size(), 16);  // copied on the way in: the pusher's memory is its own
    shot = Shot(t);
    EXPECT_EQ(shot.pixel(0, 72), qRgb(0, 0, 0));
    EXPECT_TRUE(Near(shot.pixel(1, 72), qRgb(255, 0, 0))) << std::hex << shot.pixel(1, 72);
    // Inside the border the halves meet at column 1 + 87 = 88. Columns 86 and 90 test both sides
    // closely while leaving room for blending at the seam.
    EXPECT_TRUE(Near(shot.pixel(86, 1), qRgb(255, 0, 0))) << std::hex << shot.pixel(86, 1);
    EXPECT_TRUE(Near(shot.pixel(90, 140), qRgb(0, 0, 255))) << std::hex << shot.pixel(90, 140);
    EXPECT_TRUE(Near(shot.pixel(174, 142), qRgb(0, 0, 255))) << std::hex << shot.pixel(174, 142);
    // Two frames were pushed but four shots taken, so the counter counts frames that reached the
    // screen, not paint passes. Redrawing the first frame after the style change added nothing.
    EXPECT_EQ(t->FramesPainted(), 2u);
    t->Release();
}

TEST_F(VideoWindowTerminalTest, FramesFromAnotherThreadArriveNewestFirstWithOneRepaint) {
    OwnerWindow owner;
    VideoWindowTerminal* t = VideoWindowTerminal::Create(L"remote");
    Place(t, owner, 20);
    // The window is shown and its first paint events are drained before any frame comes, so they
    // cannot mix with the repaint counted below.
    ASSERT_TRUE(WaitUntil([&] { return t->Widget()->isVisible(); }));
    Pump();

    // The UI thread is busy (joining) while 50 frames come: only the newest is kept,
    // and only one repaint is queued for them.
    constexpr int kFrames = 50;
    std::thread pusher([&] {
        Picture red(352, 288, qRgb(255, 0, 0));
        Picture green(352, 288, qRgb(0, 255, 0));
        // Only the last frame, i = 49, is green, so the colour on screen tells which one was kept.
        // Both pictures are locals of this thread and are gone after the join, before the UI
        // thread paints, so the terminal must hold its own copy.
        for (int i = 0; i < kFrames; ++i) t->PushFrame((i == kFrames - 1 ? green : red).Frame());
    });
    pusher.join();
    // Pushed counts every accepted frame, including the 49 that were replaced before they could be
    // painted.
    EXPECT_EQ(t->FramesPushed(), std::uint64_t(kFrames));
    ASSERT_TRUE(WaitUntil([&] { return t->FramesPainted() >= 1; }));
    // Waiting for the first paint is not enough to prove there is just one. This gives any surplus
    // repaint time to run before the exact count is checked, and the shot is left until after that
    // count.
    Pump();
    EXPECT_EQ(t->FramesPainted(), 1u);
    EXPECT_EQ(Shot(t).pixel(88, 72), qRgb(0, 255, 0));
    t->Release();
}

// The terminal is never given an owner or a position, so frames are checked and counted without a
// placed window.
TEST_F(VideoWindowTerminalTest, RefusesFramesThatAreNoPicture) {
    VideoWindowTerminal* t = VideoWindowTerminal::Create(L"remote");
    Picture p(8, 8, qRgb(1, 2, 3));
    const VideoFrame good = p.Frame();
    struct Case {
        const char* what;
        VideoFrame frame;
    };
    // A stride must cover a full row: 8 pixels need 32 bytes as BGRx and 24 as RGB, so 31 and 23
    // each miss by one. The too wide row has a matching stride, so only the side limit can refuse
    // it, and that must happen before pixels are read, as the buffer holds just 8 x 8. The I420
    // row leaves its chroma fields unset.
    const Case cases[] = {
        {"no data", VideoFrame{nullptr, 8, 8, 32, PixelFormat::Bgrx}},
        {"no width", VideoFrame{good.data, 0, 8, 32, PixelFormat::Bgrx}},
        {"negative height", VideoFrame{good.data, 8, -8, 32, PixelFormat::Bgrx}},
        {"too wide", VideoFrame{good.data, kMaxFrameSide + 1, 1, (kMaxFrameSide + 1) * 4, PixelFormat::Bgrx}},
        {"rows overlap", VideoFrame{good.data, 8, 8, 31, PixelFormat::Bgrx}},
        {"rows overlap (RGB)", VideoFrame{good.data, 8, 8, 23, PixelFormat::Rgb}},
        {"unknown format", VideoFrame{good.data, 8, 8, 32, static_cast<PixelFormat>(99)}},
        {"I420 without chroma", VideoFrame{good.data, 8, 8, 8, PixelFormat::I420}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(t->PushFrame(c.frame));
    }
    // Refused frames do not count as pushed, so the total of 2 below comes from the two good
    // frames alone.
    EXPECT_EQ(t->FramesPushed(), 0u);
    EXPECT_TRUE(t->PushFrame(good));
    // The same 256 byte buffer is read as RGB, which needs 8 * 24 = 192 bytes. A stride of exactly
    // one row is accepted, the other side of the limit tested with 23.
    EXPECT_TRUE(t->PushFrame(VideoFrame{good.data, 8, 8, 24, PixelFormat::Rgb}));
    EXPECT_EQ(t->FramesPushed(), 2u);
    t->Release();
}

}  // namespace
}  // namespace video_test
