#include "port/media/echo_control.h"

#include <atomic>

#include "port/media/elements.h"

namespace korvane::media {

namespace {

// Both sides of the processor take one layout of samples; the converters around them
// bring whatever the device or the decoder has.
std::string VoiceCaps(int rate) {
    return "audio/x-raw,format=S16LE,layout=interleaved,rate=" + std::to_string(rate) + ",channels=1";
}

// Unique in the process for as long as it runs: a probe is looked up by name among
// every live one, and two calls that shared a name would cancel each other's echo.
std::string NextProbeName() {
    static std::atomic<unsigned> next{0};
    return "korvane_echo_probe_" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

const char* Flag(bool on) { return on ? "true" : "false"; }

std::string ProcessorText(const VoiceProcessing& on, const VoiceTuning& tuning, const std::string& probe) {
    std::string text = std::string("webrtcdsp name=") + kVoiceProcessorName +
                       " echo-cancel=" + Flag(!probe.empty()) + " noise-suppression=" + Flag(on.noiseSuppression) +
                       " gain-control=" + Flag(tuning.gainControl) +
                       " noise-suppression-level=" + std::to_string(tuning.noiseSuppression);
    // Without cancelling, the processor looks for no probe.
    if (!probe.empty())
        text += " probe=" + probe + " delay-agnostic=" + Flag(tuning.delayAgnostic) +
                " extended-filter=" + Flag(tuning.extendedFilter) +
                " echo-suppression-level=" + std::to_string(tuning.echoSuppression);
    return text;
}

}  // namespace

DeviceBranches BuildDeviceBranches(const DeviceEnds& ends, const VoiceProcessing& wanted, const VoiceTuning& tuning) {
    DeviceBranches branches;
    const bool microphone = !ends.source.empty(), speaker = !ends.sink.empty();
    const bool cancel = wanted.echoCancellation && microphone && speaker;
    const bool process = microphone && (cancel || wanted.noiseSuppression);
    // Asked only when wanted, so that a machine without them hears of it only then; both
    // are asked so that both are named.
    bool have = false;
    if (process) {
        const bool dsp = HaveElement("webrtcdsp");
        have = HaveElement("webrtcechoprobe") && dsp;
    }
    if (have && cancel) branches.probe = NextProbeName();
    branches.processed = have;

    if (microphone) {
        branches.capture = ends.source + " ! audioconvert ! audioresample";
        if (have)
            branches.capture += " ! " + VoiceCaps(tuning.rate) + " ! " + ProcessorText(wanted, tuning, branches.probe) +
                                " ! audioconvert ! audioresample";
    }
    if (speaker) {
        branches.playback = "audioconvert ! audioresample";
        if (!branches.probe.empty())
            branches.playback += " ! " + VoiceCaps(tuning.rate) + " ! webrtcechoprobe name=" + branches.probe +
                                 " ! audioconvert ! audioresample";
        branches.playback += " ! " + ends.sink;
    }
    return branches;
}

}  // namespace korvane::media
