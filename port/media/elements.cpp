#include "port/media/elements.h"

#include <gst/gst.h>
#include <strings.h>

#include <initializer_list>
#include <mutex>
#include <set>

#include "port/base/log.h"
#include "port/media/gst_ref.h"
#include "port/media/opus_elements.h"

namespace korvane::media {

namespace {

constexpr const char* kCore = "libgstreamer1.0-0";
constexpr const char* kBase = "gstreamer1.0-plugins-base";
constexpr const char* kGood = "gstreamer1.0-plugins-good";
constexpr const char* kPulse = "gstreamer1.0-pulseaudio";
constexpr const char* kAlsa = "gstreamer1.0-alsa";

const std::vector<ElementSource> kElements = {
    {"capsfilter", kCore},         {"fakesink", kCore},        {"tee", kCore},
    {"valve", kCore},              {"rtpbin", kGood},
    {"udpsrc", kGood},             {"udpsink", kGood},         {"audiotestsrc", kBase},
    {"audioconvert", kBase},       {"audioresample", kBase},   {"autoaudiosrc", kGood},
    {"autoaudiosink", kGood},
    {"rtpopuspay", kGood},         {"rtpopusdepay", kGood},    {"mulawenc", kGood},
    {"mulawdec", kGood},           {"rtppcmupay", kGood},      {"rtppcmudepay", kGood},
    {"alawenc", kGood},            {"alawdec", kGood},         {"rtppcmapay", kGood},
    {"rtppcmadepay", kGood},       {"videotestsrc", kBase},    {"videoconvert", kBase},
    {"videoscale", kBase},         {"videorate", kBase},       {"appsink", kBase},
    {"v4l2src", kGood},            {"vp8enc", kGood},          {"vp8dec", kGood},
    {"rtpvp8pay", kGood},          {"rtpvp8depay", kGood},
    // Retransmission of lost video packets; without them a call goes on without it.
    {"rtprtxsend", kGood},         {"rtprtxreceive", kGood},
    // The still test pattern; without it the still picture is drawn afresh for each frame.
    {"imagefreeze", kGood},
    // What autoaudiosrc and autoaudiosink open the sound devices with.
    {"pulsesrc", kPulse},          {"pulsesink", kPulse},      {"alsasrc", kAlsa},
    {"alsasink", kAlsa},
};

constexpr AudioCodecElements kAudioCodecs[] = {
    // Opus is coded by our own elements (opus_elements.h), on libopus, which the program links.
    {"opus", kOpusEncoder, "rtpopuspay", "rtpopusdepay", kOpusDecoder, "OPUS", 48000},
    {"PCMU", "mulawenc", "rtppcmupay", "rtppcmudepay", "mulawdec", "PCMU", 8000},
    {"PCMA", "alawenc", "rtppcmapay", "rtppcmadepay", "alawdec", "PCMA", 8000},
};

// Every element is asked for, not just up to the first missing one, so that start-up
// names all that a machine lacks at once.
bool HaveAll(std::initializer_list<const char*> factories) {
    bool all = true;
    for (const char* f : factories) all = HaveElement(f) && all;
    return all;
}

}  // namespace

const std::vector<ElementSource>& MediaElements() { return kElements; }

std::string_view PackageOf(std::string_view factory) {
    for (const ElementSource& e : kElements)
        if (factory == e.factory) return e.package;
    return {};
}

const AudioCodecElements* FindAudioCodec(std::string_view name) {
    for (const AudioCodecElements& c : kAudioCodecs)
        if (name.size() == std::char_traits<char>::length(c.name) &&
            strncasecmp(c.name, name.data(), name.size()) == 0)
            return &c;
    return nullptr;
}

bool HaveElement(std::string_view factory) {
    RegisterOpusElements();
    const std::string name(factory);
    if (GstRef<GstElementFactory>(gst_element_factory_find(name.c_str()))) return true;
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    if (reported.insert(name).second) {
        std::string_view package = PackageOf(factory);
        base::Log(base::Level::Warning, base::kMedia, "no GStreamer element \"%s\" (Debian package %s)", name.c_str(),
                  package.empty() ? "unknown" : std::string(package).c_str());
    }
    return false;
}

Directions MediaAbilities::Audio(std::string_view name) const {
    for (const AudioCodec& c : audio)
        if (name.size() == c.name.size() && strncasecmp(c.name.c_str(), name.data(), name.size()) == 0)
            return c.directions;
    return {};
}

MediaAbilities MediaAbilities::All() {
    MediaAbilities all;
    for (const AudioCodecElements& c : kAudioCodecs) all.audio.push_back({c.name, {true, true}});
    all.video = {true, true};
    all.camera = all.audioDevices = all.retransmission = true;
    return all;
}

MediaAbilities ProbeAbilities() {
    MediaAbilities abilities;
    const bool transport = HaveAll({"rtpbin", "udpsrc", "udpsink"});
    const bool audioOut = HaveAll({"audiotestsrc", "audioconvert", "audioresample", "capsfilter"});
    const bool audioIn = HaveAll({"audioconvert", "audioresample", "fakesink"});
    for (const AudioCodecElements& c : kAudioCodecs) {
        const bool encode = HaveAll({c.encoder, c.payloader});
        const bool decode = HaveAll({c.depayloader, c.decoder});
        abilities.audio.push_back({c.name, {transport && audioOut && encode, transport && audioIn && decode}});
    }
    abilities.camera = HaveAll({"v4l2src", "videoconvert", "videoscale", "videorate"});
    // The test pattern stands in whenever there is no camera, so sending needs it.
    const bool videoOut =
        HaveAll({"videotestsrc", "capsfilter", "tee", "appsink", "valve", "videoconvert", "vp8enc", "rtpvp8pay"});
    const bool videoIn = HaveAll({"rtpvp8depay", "vp8dec", "videoconvert", "capsfilter", "appsink", "fakesink"});
    abilities.video = {transport && videoOut, transport && videoIn};
    const bool pulse = HaveAll({"pulsesrc", "pulsesink"});
    const bool alsa = HaveAll({"alsasrc", "alsasink"});
    abilities.audioDevices = HaveAll({"autoaudiosrc", "autoaudiosink"}) && (pulse || alsa);
    abilities.retransmission = HaveAll({"rtprtxsend", "rtprtxreceive"});
    return abilities;
}

}  // namespace korvane::media
