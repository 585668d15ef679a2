// Owning references to GStreamer objects, so that every exit path gives them back.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace korvane::media::video {

struct GstObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};

// Holds one reference to a GstObject (element, pad, bus, ...).
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

struct GstMiniObjectUnref {
    void operator()(GstMiniObject* object) const { gst_mini_object_unref(object); }
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};

using SampleRef = std::unique_ptr<GstSample, GstMiniObjectUnref>;

}  // namespace korvane::media::video
