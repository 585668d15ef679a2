// Owning references to GStreamer and GLib objects, so that every exit path gives them back.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <memory>

namespace korvane::media {

struct GstObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};

// Holds one reference to a GstObject (element, pad, bus, ...).
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Holds one reference to a plain GObject (a GSocket, ...).
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

struct GstMiniObjectUnref {
    void operator()(GstMiniObject* object) const { gst_mini_object_unref(object); }
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};

using SampleRef = std::unique_ptr<GstSample, GstMiniObjectUnref>;
using CapsRef = std::unique_ptr<GstCaps, GstMiniObjectUnref>;

}  // namespace korvane::media
