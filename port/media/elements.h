// The GStreamer elements the media are built from, the Debian package each comes from, and
// what the installed GStreamer can do with them. A machine that lacks a package loses only
// what needs its elements: a codec, one direction of a line, retransmission.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::media {

struct ElementSource {
    const char* factory;
    const char* package;
};

// Every element a pipeline of ours names, with its package.
const std::vector<ElementSource>& MediaElements();

// The elements that carry one audio codec, and its RTP caps.
struct AudioCodecElements {
    const char* name;  // as in the SDP's rtpmap
    const char* encoder;
    const char* payloader;
    const char* depayloader;
    const char* decoder;
    const char* encodingName;
    int rate;
};

// The codec of that name (any case), or null for one we cannot carry.
const AudioCodecElements* FindAudioCodec(std::string_view name);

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
    struct AudioCodec {
        std::string name;  // as in the SDP's rtpmap: "opus", "PCMU", "PCMA"
        Directions directions;
    };
    std::vector<AudioCodec> audio;  // in our order of preference
    Directions video;               // VP8, from the test pattern or the camera
    bool camera = false;            // v4l2src and what scales its pictures
    bool audioDevices = false;      // autoaudiosrc, autoaudiosink and PulseAudio or ALSA
    bool retransmission = false;    // rtprtxsend and rtprtxreceive: lost video packets resent

    // What the named audio codec can do here (nothing for one we do not know).
    Directions Audio(std::string_view name) const;
    // Everything, as on a machine with every package: for tests and for lines that
    // do not ask GStreamer.
    static MediaAbilities All();
};

// Asks GStreamer for every element (reporting each missing one once). On the media
// worker, or wherever GStreamer has been initialised.
MediaAbilities ProbeAbilities();

}  // namespace korvane::media
