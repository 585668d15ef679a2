/*
 * Maps GStreamer elements to the Debian packages that ship them and works out what the installed
 * GStreamer can do for calls. Lookups go through HaveElement, which consults the package table
 * only to word its warning about a missing element. ProbeAbilities asks for the parts shared by a
 * direction once, then joins the answers with each codec's own elements into one MediaAbilities.
 * GStreamer must be initialised before either of the two runs.
 */
#include "port/media/elements.h"

#include <gst/gst.h>
#include <strings.h>

#include <initializer_list>
#include <mutex>
#include <set>

#include "port/base/log.h"
#include "port/media/gst_ref.h"

namespace korvane::media {

namespace {

constexpr const char* kCore = "libgstreamer1.0-0";
constexpr const char* kBase = "gstreamer1.0-plugins-base";
constexpr const char* kGood = "gstreamer1.0-plugins-good";
constexpr const char* kPulse = "gstreamer1.0-pulseaudio";
constexpr const char* kAlsa = "gstreamer1.0-alsa";
constexpr const char* kBad = "gstreamer1.0-plugins-bad";

// What every session needs besides its codec.
const std::vector<ElementSource> kSessionElements = {
    {"capsfilter", kCore},         {"fakesink", kCore},        {"tee", kCore},
    {"valve", kCore},              {"rtpbin", kGood},
    {"udpsrc", kGood},             {"udpsink", kGood},         {"audiotestsrc", kBase},
    {"audioconvert", kBase},       {"audioresample", kBase},   {"autoaudiosrc", kGood},
    {"autoaudiosink", kGood},      {"videotestsrc", kBase},    {"videoconvert", kBase},
    {"videoscale", kBase},         {"videorate", kBase},       {"appsink", kBase},
    {"v4l2src", kGood},
    // Retransmission of lost video packets; without them a call goes on without it.
    {"rtprtxsend", kGood},         {"rtprtxreceive", kGood},
    // The still test pattern; without it the still picture is drawn afresh for each frame.
    {"imagefreeze", kGood},
    // What autoaudiosrc and autoaudiosink open the sound devices with.
    {"pulsesrc", kPulse},          {"pulsesink", kPulse},      {"alsasrc", kAlsa},
    {"alsasink", kAlsa},
    // Echo cancellation, noise suppression and gain control on the sound devices; without
    // them a call takes the microphone as it is.
    {"webrtcdsp", kBad},           {"webrtcechoprobe", kBad},
};

// Entries with a null package are left out, because PackageOf turns the package into a
// string_view, which must not be built from null. An element used by several codecs may appear
// more than once; PackageOf takes the first match.
std::vector<ElementSource> AllElements() {
    std::vector<ElementSource> all = kSessionElements;
    for (const Codec& codec : Codecs())
        for (const auto& elements : {codec.SendElements(), codec.ReceiveElements()})
            for (const ElementSource& e : elements)
                if (e.package != nullptr) all.push_back(e);
    return all;
}

// Every element is asked for, not just up to the first missing one, so that start-up
// names all that a machine lacks at once.
bool HaveAll(std::initializer_list<const char*> factories) {
    bool all = true;
    // HaveElement stands left of && so that it still runs once all is false; the other way round,
    // the first missing element would end the search.
    for (const char* f : factories) all = HaveElement(f) && all;
    return all;
}

// An empty list gives true, so a codec without elements of its own depends on the shared ones
// alone.
bool HaveAll(const std::vector<ElementSource>& elements) {
    bool all = true;
    for (const ElementSource& e : elements) all = HaveElement(e.factory) && all;
    return all;
}

// The sizes are compared first, so strncasecmp stays within both views, and "PCM" does not match
// "pcmu".
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Built on the first call, which is thread-safe for a local static; the reference stays good
// afterwards.
const std::vector<ElementSource>& MediaElements() {
    static const std::vector<ElementSource> all = AllElements();
    return all;
}

std::string_view PackageOf(std::string_view factory) {
    for (const ElementSource& e : MediaElements())
        if (factory == e.factory) return e.package;
    return {};
}

bool HaveElement(std::string_view factory) {
    RegisterCodecElements();
    // A string_view need not end in a null character, which the C lookup needs.
    const std::string name(factory);
    // The lookup returns a reference of its own, which the temporary GstRef gives back at once; a
    // null result releases nothing.
    if (GstRef<GstElementFactory>(gst_element_factory_find(name.c_str()))) return true;
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    // Only the first insertion of a name logs; later calls ask GStreamer again and still return
    // false.
    if (reported.insert(name).second) {
        std::string_view package = PackageOf(factory);
        base::Log(base::Level::Warning, base::kMedia, "no GStreamer element \"%s\" (Debian package %s)", name.c_str(),
                  package.empty() ? "unknown" : std::string(package).c_str());
    }
    return false;
}

Directions MediaAbilities::Of(std::string_view codec) const {
    for (const CodecDirections& c : codecs)
        if (SameName(c.name, codec)) return c.directions;
    return {};
}

// A listed codec is changed in place, so the order of the list holds; a new one goes to the end.
void MediaAbilities::Set(std::string_view codec, Directions directions) {
    for (CodecDirections& c : codecs)
        if (SameName(c.name, codec)) {
            c.directions = directions;
            return;
        }
    codecs.push_back({std::string(codec), directions});
}

MediaAbilities MediaAbilities::All() {
    MediaAbilities all;
    for (const Codec& c : Codecs()) all.codecs.push_back({std::string(c.name), {true, true}});
    all.camera = all.audioDevices = all.retransmission = all.srtp = all.voiceProcessing = true;
    return all;
}

MediaAbilities ProbeAbilities() {
    MediaAbilities abilities;
    const bool transport = HaveAll({"rtpbin", "udpsrc", "udpsink"});
    const bool audioOut = HaveAll({"audiotestsrc", "audioconvert", "audioresample", "capsfilter"});
    const bool audioIn = HaveAll({"audioconvert", "audioresample", "fakesink"});
    abilities.camera = HaveAll({"v4l2src", "videoconvert", "videoscale", "videorate"});
    // The test pattern stands in whenever there is no camera, so sending needs it.
    const bool videoOut = HaveAll({"videotestsrc", "capsfilter", "tee", "appsink", "valve", "videoconvert"});
    const bool videoIn = HaveAll({"videoconvert", "capsfilter", "appsink", "fakesink"});
    for (const Codec& c : Codecs()) {
        const bool audio = c.kind == MediaKind::Audio;
        // Both are worked out before the && below, so a codec's missing elements are reported even
        // when transport is false.
        const bool encode = HaveAll(c.SendElements());
        const bool decode = HaveAll(c.ReceiveElements());
        // Without videotestsrc, for example, videoOut is false: a video codec can then still
        // receive, but not send.
        abilities.codecs.push_back({std::string(c.name), {transport && (audio ? audioOut : videoOut) && encode,
                                                          transport && (audio ? audioIn : videoIn) && decode}});
    }
    const bool pulse = HaveAll({"pulsesrc", "pulsesink"});
    const bool alsa = HaveAll({"alsasrc", "alsasink"});
    // One sound system is enough: with PulseAudio's two elements and no ALSA this can be true,
    // though the missing ALSA elements are still reported.
    abilities.audioDevices = HaveAll({"autoaudiosrc", "autoaudiosink"}) && (pulse || alsa);
    abilities.retransmission = HaveAll({"rtprtxsend", "rtprtxreceive"});
    abilities.srtp = HaveAll({"srtpenc", "srtpdec"});
    abilities.voiceProcessing = HaveAll({"webrtcdsp", "webrtcechoprobe"});
    return abilities;
}

}  // namespace korvane::media
