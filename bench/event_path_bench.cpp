// From the event sink to the dispatcher: a media event handed to the sink, posted
// to a real window of the port, and handled by ProcessTapiEvent on the UI thread.
// Reported time is per event, from Event() to the end of ProcessTapiEvent.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "event_dispatcher.h"
#include "framework.h"
#include "port/telephony/objects.h"
#include "port/ui/window_system.h"
#include "shared.h"
#include "tapi_event_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

class CEventWindow : public CWnd {
public:
    QEventLoop* loop = nullptr;
    Clock::time_point handled;

protected:
    LRESULT OnTapiEvent(WPARAM wParam, LPARAM lParam) {
        ProcessTapiEvent(static_cast<TAPI_EVENT>(wParam), reinterpret_cast<IDispatch*>(lParam));
        handled = Clock::now();
        loop->quit();
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CEventWindow, CWnd)
    ON_MESSAGE(WM_TAPI_EVENT, OnTapiEvent)
END_MESSAGE_MAP()

struct Bench {
    QWidget widget;
    CEventWindow window;
    CTapiEventSink* sink = new CTapiEventSink;
    korvane::telephony::ComPtr<korvane::telephony::Stream> stream =
        korvane::telephony::Stream::Create(TAPIMEDIATYPE_VIDEO, TD_RENDER);
    korvane::telephony::ComPtr<korvane::telephony::CallMediaEvent> event =
        korvane::telephony::CallMediaEvent::Create(nullptr, stream.get(), CME_STREAM_INACTIVE);

    Bench() {
        window.Attach(korvane::ui::Register(&widget, korvane::ui::WindowKind::Other, nullptr, 0, 0));
        g_hMainWnd = window.m_hWnd;
    }
    ~Bench() {
        g_hMainWnd = nullptr;
        window.Detach();
        sink->Release();
    }
};

Bench* g_bench = nullptr;

// The service delivers on its own thread; the UI thread sleeps in its loop until the post.
void BM_SinkToHandlerFromServiceThread(benchmark::State& state) {
    Bench& b = *g_bench;
    std::mutex m;
    std::condition_variable cv;
    bool go = false, stop = false;
    Clock::time_point posted;
    std::thread service([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return go || stop; });
            if (stop) return;
            go = false;
            posted = Clock::now();
            b.sink->Event(TE_CALLMEDIA, b.event.get());
        }
    });
    for (auto _ : state) {
        QEventLoop loop;
        b.window.loop = &loop;
        {
            std::lock_guard lock(m);
            go = true;
        }
        cv.notify_one();
        loop.exec();
        std::lock_guard lock(m);
        state.SetIterationTime(std::chrono::duration<double>(b.window.handled - posted).count());
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_one();
    service.join();
}
BENCHMARK(BM_SinkToHandlerFromServiceThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same hand-off without a thread switch: the cost of the queue and the dispatch alone.
void BM_SinkToHandlerOnUiThread(benchmark::State& state) {
    Bench& b = *g_bench;
    for (auto _ : state) {
        QEventLoop loop;
        b.window.loop = &loop;
        Clock::time_point posted = Clock::now();
        b.sink->Event(TE_CALLMEDIA, b.event.get());
        loop.exec();
        state.SetIterationTime(std::chrono::duration<double>(b.window.handled - posted).count());
    }
}
BENCHMARK(BM_SinkToHandlerOnUiThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Bench bench;
    g_bench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    g_bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
