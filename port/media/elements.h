// The GStreamer elements the media are built from, the Debian package each comes from, and
// what the installed GStreamer can do with them. A machine that lacks a package loses only
// what needs its elements: a codec, one direction of a line, retransmission.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "port/media/codecs.h"

namespace korvane::media {

// Every element a pipeline of ours names that a package provides, with its package: the
// codecs' and what every session needs.
const std::vector<ElementSource>& MediaElements();

// The package that provides an element of ours, or "" for one we do not name.
std::string_view PackageOf(std::string_view factory);

// Whether GStreamer has the element. A missing one is reported on standard error, with
// its package, the first time it is asked for in this process. GStreamer must be
// initialised.
bool HaveElement(std::string_view factory);

// What one codec or line can do on this machine.
struct Directions {
    bool send = false;
    bool receive = false;
    bool Any() const { return send || receive; }
    bool operator==(const Directions&) const = default;
};

struct MediaAbilities {
    struct CodecDirections {
        std::string name;  // the registry's (codecs.h)
        Directions directions;
    };
    std::vector<CodecDirections> codecs;  // both kinds, in the registry's order
    bool camera = false;                  // v4l2src and what scales its pictures
    bool audioDevices = false;            // autoaudiosrc, autoaudiosink and PulseAudio or ALSA
    bool retransmission = false;          // rtprtxsend and rtprtxreceive: lost video packets resent
    bool srtp = false;                    // srtpenc and srtpdec: encrypted media
    bool voiceProcessing = false;         // webrtcdsp and webrtcechoprobe: echo and noise taken out

    // What the named codec can do here (any case; nothing for one it does not list).
    Directions Of(std::string_view codec) const;
    // Sets what the named codec can do, listing it if it is not yet.
    void Set(std::string_view codec, Directions directions);
    // Everything, as on a machine with every package: for tests and for lines that
    // do not ask GStreamer.
    static MediaAbilities All();
};

// Asks GStreamer for every element (reporting each missing one once). On the media
// worker, or wherever GStreamer has been initialised.
MediaAbilities ProbeAbilities();

}  // namespace korvane::media
