// Connection points for event sources: the sinks a client advises, and delivery to
// them from any thread.
//
// A source keeps one ConnectionPoint per outgoing interface, usually through a
// ConnectionPointContainer member whose Add it calls while it is being created (and
// fails its own creation if Add fails), and answers the contract's container
// interface by forwarding to it:
//
//     HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
//         return m_points.Find(riid, ppCP);
//     }
//
// It delivers an event with
//
//     m_points.Point(IID_ITTAPIEventNotification)->ForEachSink<ITTAPIEventNotification>(
//         [&](ITTAPIEventNotification* sink) { sink->Event(kind, event); });
//
// and calls DisconnectAll when it shuts down or goes away, which releases every sink
// and refuses later Advise calls. Clients may still hold the point itself after that;
// it lives on its own reference count.
#pragma once

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <vector>

#include "com.h"
#include "port/com/com_object.h"

namespace korvane::com {

class ConnectionPoint final : public ComObject<ConnectionPoint, IConnectionPoint> {
public:
    // A point for sinks of `outgoing`, with one reference for the caller; null when
    // memory runs out.
    static ConnectionPoint* Create(REFIID outgoing);

    const IID& OutgoingIid() const { return m_outgoing; }

    void* Interface(REFIID riid) { return riid == IID_IConnectionPoint ? static_cast<IConnectionPoint*>(this) : nullptr; }

    // Keeps exactly one reference: the sink's outgoing interface. Cookies are nonzero
    // and never repeat on one point, so a stale cookie cannot drop a newer sink.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;

    // Releases every sink; Advise fails with E_UNEXPECTED from then on. A delivery
    // already under way still reaches the sinks it took.
    void DisconnectAll();

    std::size_t SinkCount() const;

    // Calls f(Sink*) once for every sink advised when the call began, outside the lock,
    // so f may Unadvise, Advise or DisconnectAll. Sink must be the interface whose id
    // the point was created for. E_OUTOFMEMORY (nothing delivered) when the snapshot
    // cannot be made.
    template <class Sink = IUnknown, class F>
    HRESULT ForEachSink(F&& f);

private:
    struct Connection {
        DWORD cookie;
        ComPtr<IUnknown> sink;  // the outgoing interface
    };

    // Sinks taken for one delivery, each with a reference of its own so that an
    // Unadvise or DisconnectAll during delivery cannot free one under us.
    struct Snapshot {
        std::vector<ComPtr<IUnknown>> sinks;
    };

    explicit ConnectionPoint(REFIID outgoing) noexcept : m_outgoing(outgoing) {}
    // Only reached through the last Release: nobody can call Advise any more.
    ~ConnectionPoint() = default;
    friend class ComObject<ConnectionPoint, IConnectionPoint>;

    HRESULT Take(Snapshot& snapshot) const;
    DWORD NextCookie();

    const IID m_outgoing;

    // No sink is released while this is held: a sink's last Release may call back.
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    DWORD m_lastCookie = 0;
    bool m_closed = false;
};

template <class Sink, class F>
HRESULT ConnectionPoint::ForEachSink(F&& f) {
    static_assert(std::is_base_of_v<IUnknown, Sink>, "sinks are COM interfaces");
    Snapshot snapshot;
    if (HRESULT hr = Take(snapshot); FAILED(hr)) return hr;
    for (const ComPtr<IUnknown>& sink : snapshot.sinks) f(static_cast<Sink*>(sink.get()));
    return S_OK;
}

// The points of one source, one per outgoing interface, owned with one reference each.
// Add them all before the source is shared; Find, Point and DisconnectAll are then
// safe from any thread.
class ConnectionPointContainer {
public:
    ConnectionPointContainer() = default;
    ConnectionPointContainer(const ConnectionPointContainer&) = delete;
    ConnectionPointContainer& operator=(const ConnectionPointContainer&) = delete;
    // Disconnects every point: the source is going away.
    ~ConnectionPointContainer();

    // E_INVALIDARG when `outgoing` already has a point, E_OUTOFMEMORY.
    HRESULT Add(REFIID outgoing);

    // IConnectionPointContainer::FindConnectionPoint: one reference to the point for
    // riid, else CONNECT_E_NOCONNECTION with a null out-pointer.
    HRESULT Find(REFIID riid, IConnectionPoint** ppCP) const;

    // The point for `outgoing`, borrowed; null when there is none.
    ConnectionPoint* Point(REFIID outgoing) const;

    void DisconnectAll();

private:
    std::vector<ComPtr<ConnectionPoint>> m_points;
};

}  // namespace korvane::com
