// What a window's conversion of one decoded CIF picture costs, for the sizes windows
// paint: the default window (half), a bordered default window (scaled), the picture's
// own size and a larger window. Each window converts once per frame it is sent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "port/media/video/frame_converter.h"

namespace {

using korvane::media::video::FrameConverter;
using korvane::media::video::PixelFormat;
using korvane::media::video::VideoFrame;

void Convert(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    constexpr int kFromWidth = 352, kFromHeight = 288;
    std::vector<std::uint8_t> luma(kFromWidth * kFromHeight), u(kFromWidth * kFromHeight / 4), v(u.size());
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<std::uint8_t>(i * 3);
        v[i] = static_cast<std::uint8_t>(i * 5);
    }
    VideoFrame frame{luma.data(), kFromWidth, kFromHeight, kFromWidth, PixelFormat::I420};
    frame.u = u.data();
    frame.v = v.data();
    frame.chromaStride = kFromWidth / 2;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    FrameConverter converter;
    for (auto _ : state) {
        converter.Convert(frame, out.data(), width, height, width * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width * height);  // output pixels
}

BENCHMARK(Convert)->ArgNames({"w", "h"})->Args({176, 144})->Args({174, 142})->Args({352, 288})->Args({640, 480});

}  // namespace

BENCHMARK_MAIN();
