// The call benchmark: Korvane to Korvane beside baresip to baresip on loopback, in one
// run. It prints a table of figures against the targets and always exits 0 once it has
// run: a figure that cannot be taken is reported as such, with the reason.
//
//   call_bench [--calls N] [--hold MS] [--frame-timeout MS] [--only korvane|baresip]
//              [--baresip-video auto|on|off] [--korvane-video on|off] [--peer PATH]
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "baresip_run.h"
#include "figures.h"
#include "korvane_run.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: call_bench [--calls N] [--hold MS] [--frame-timeout MS] [--only korvane|baresip]\n"
                 "                  [--baresip-video auto|on|off] [--korvane-video on|off] [--peer PATH]\n"
                 "  --calls N            consecutive calls per stack (default 20; 100 for the growth target)\n"
                 "  --hold MS            how long each call stays up once connected (default 1000)\n"
                 "  --frame-timeout MS   how long to wait for the first remote frame (default 3000)\n"
                 "  --baresip-video      auto: video for baresip when Korvane's calls had video (default)\n"
                 "  --korvane-video off  Korvane dials audio only (to tell what video costs)\n"
                 "  --peer PATH          the auto-answering Korvane (default: the one built beside this)\n");
}

bool ParseInt(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using korvane::bench::Options;
    Options options;
    options.peer = KORVANE_BENCH_PEER;
    for (int i = 1; i < argc; i += 2) {  // each option takes a value
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "--calls" && ok) {
            ok = ParseInt(value, 1, 10000, options.calls);
        } else if (arg == "--hold" && ok) {
            ok = ParseInt(value, 0, 600000, options.holdMs);
        } else if (arg == "--frame-timeout" && ok) {
            ok = ParseInt(value, 1, 60000, options.frameTimeoutMs);
        } else if (arg == "--only" && ok) {
            std::string which = value;
            ok = which == "korvane" || which == "baresip";
            options.korvane = which == "korvane";
            options.baresip = which == "baresip";
        } else if (arg == "--baresip-video" && ok) {
            std::string mode = value;
            ok = mode == "auto" || mode == "on" || mode == "off";
            options.baresipVideo = mode == "on"    ? Options::BaresipVideo::On
                                   : mode == "off" ? Options::BaresipVideo::Off
                                                   : Options::BaresipVideo::Auto;
        } else if (arg == "--korvane-video" && ok) {
            std::string mode = value;
            ok = mode == "on" || mode == "off";
            options.korvaneVideo = mode == "on";
        } else if (arg == "--peer" && ok) {
            options.peer = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "call_bench: bad argument '%s'\n", arg.c_str());
            Usage();
            return 2;
        }
    }

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    korvane::bench::RunFigures korvane, baresip;
    korvane.name = "Korvane";
    baresip.name = "baresip";
    if (options.korvane) {
        std::fprintf(stderr, "call_bench: Korvane <-> Korvane, %d calls ...\n", options.calls);
        korvane = korvane::bench::RunKorvane(options);
    }
    if (options.baresip) {
        bool video = options.baresipVideo == Options::BaresipVideo::On ||
                     (options.baresipVideo == Options::BaresipVideo::Auto && (!options.korvane || korvane.video));
        std::fprintf(stderr, "call_bench: baresip <-> baresip (%s), %d calls ...\n", video ? "video" : "audio only",
                     options.calls);
        baresip = korvane::bench::RunBaresip(options, video);
        if (options.baresipVideo == Options::BaresipVideo::Auto && options.korvane && !video)
            baresip.notes.push_back("audio only to match Korvane's calls (--baresip-video on for video)");
    }
    korvane::bench::PrintTable(options, korvane, baresip);
    return 0;
}
