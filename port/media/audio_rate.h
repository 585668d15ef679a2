// The audio encoder of a call as the video's rate controller sees it: the audio session
// hands it over while it runs, and the controller sets its rate, so that audio keeps its
// share of a narrow path. Any thread.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <optional>

#include "port/media/gst_ref.h"

namespace korvane::media {

class AudioRate {
public:
    // What the encoder runs at with room, and the least it is set to.
    struct Range {
        int kbps = 0;
        int floorKbps = 0;
        bool operator==(const Range&) const = default;
    };

    // The audio session's encoder, whose `property` takes bits a second; a null property:
    // a codec of one rate. It runs at the last rate set, if any.
    void Attach(GstElement* encoder, const char* property, Range range);
    // The session stops; only its own encoder is let go.
    void Detach(GstElement* encoder);

    // The audio running now, if any.
    std::optional<Range> Current() const;
    // What the audio is to run at: kept for an encoder attached later.
    void Set(int kbps);
    std::optional<int> Wanted() const;

private:
    void ApplyLocked();

    mutable std::mutex m_mutex;
    GstRef<GstElement> m_encoder;
    const char* m_property = nullptr;
    Range m_range;
    std::optional<int> m_wanted;
};

}  // namespace korvane::media
