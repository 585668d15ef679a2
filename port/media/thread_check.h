// The threads port/media's comments name, as checks on port/base's.
#pragma once

#include "port/base/thread_check.h"

namespace korvane::media {

// Whether the caller is a media worker's thread (any worker's).
inline bool OnMediaWorker() { return base::CurrentThreadRole() == base::ThreadRole::MediaWorker; }

}  // namespace korvane::media

// Where pipelines are built, started and torn down: their state changes wait for
// GStreamer's threads, which neither the SIP loop nor the UI may do.
#define KORVANE_ON_MEDIA_WORKER() KORVANE_CHECK_THREAD(::korvane::media::OnMediaWorker(), "the media worker")

// GStreamer names none of its threads: a streaming thread is one that is none of the
// port's own, so a probe found on the worker or the service thread is caught.
#define KORVANE_ON_STREAMING_THREAD()                                                          \
    KORVANE_CHECK_THREAD(::korvane::base::CurrentThreadRole() == ::korvane::base::ThreadRole::Other, \
                         "a GStreamer streaming thread")
