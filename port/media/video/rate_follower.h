// A video session's encoder following the far end's RTCP: rtpbin's session hands over
// every compound packet the far end sends, in the clear, and every one we send; the rate
// controller makes targets of the reports, which reach the running encoder (its bit rate,
// never with a keyframe of its own), the frames it is given (fewer on a narrow path) and
// the call's audio encoder. A far end's TMMBR is answered with a TMMBN where it agreed to
// them.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "port/media/audio_rate.h"
#include "port/media/gst_ref.h"
#include "port/media/rate_controller.h"
#include "port/media/rtcp_reports.h"

namespace korvane::media::video {

class RateFollower {
public:
    struct Parts {
        GstElement* rtpbin;   // session 0 carries the video
        GstElement* encoder;
        GstElement* pay;           // whose SSRC the far end reports on
        const char* rateProperty;  // the encoder's for its rate while it runs, bits a second (codecs.h)
        // The RTP session's bandwidth (bytes a second) for each kbit/s sent at the ceiling, from
        // which rtpbin derives how much RTCP (NACKs above all) it may send; 0: left as it is.
        double reportingPerKbps = 0;
    };
    // Follows from now on; null when the parts cannot be found. Before the pipeline plays.
    static std::unique_ptr<RateFollower> Follow(const Parts& parts, const RateLimits& limits,
                                                std::shared_ptr<AudioRate> audio, bool answerTmmbr);
    // After the pipeline has stopped: no thread of it calls in any more.
    ~RateFollower();
    RateFollower(const RateFollower&) = delete;
    RateFollower& operator=(const RateFollower&) = delete;

    // What the encoder was last told. Any thread.
    RateTargets Targets() const;

    struct State;

private:
    RateFollower() = default;
    std::unique_ptr<State> m_state;
};

}  // namespace korvane::media::video
