#include "port/com/connection_point.h"

#include <algorithm>
#include <new>
#include <utility>

namespace korvane::com {

ConnectionPoint* ConnectionPoint::Create(REFIID outgoing) { return new (std::nothrow) ConnectionPoint(outgoing); }

DWORD ConnectionPoint::NextCookie() {
    // Zero means "no connection"; after a wrap, skip cookies still in use.
    auto inUse = [this](DWORD c) {
        return std::any_of(m_connections.begin(), m_connections.end(),
                           [c](const Connection& conn) { return conn.cookie == c; });
    };
    do {
        ++m_lastCookie;
    } while (m_lastCookie == 0 || inUse(m_lastCookie));
    return m_lastCookie;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    if (pUnkSink == nullptr) return E_POINTER;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return E_UNEXPECTED;
    }

    // Outside the lock: the sink's QueryInterface is the client's code.
    void* outgoing = nullptr;
    if (FAILED(pUnkSink->QueryInterface(m_outgoing, &outgoing)) || outgoing == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    // Declared before the lock: when it is not kept, it is released after the lock is let go.
    ComPtr<IUnknown> sink = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(outgoing));

    std::lock_guard lock(m_mutex);
    if (m_closed) return E_UNEXPECTED;  // the source went away while we asked the sink
    try {
        // Room first: the move below cannot throw, so a failure leaves the sink with the
        // local pointer, released after the lock.
        if (m_connections.size() == m_connections.capacity()) m_connections.reserve(2 * m_connections.size() + 1);
        DWORD cookie = NextCookie();
        m_connections.push_back({cookie, std::move(sink)});
        *pdwCookie = cookie;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
    ComPtr<IUnknown> sink;  // released after the lock
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [dwCookie](const Connection& c) { return c.cookie == dwCookie; });
    if (it == m_connections.end()) return CONNECT_E_NOCONNECTION;
    sink = std::move(it->sink);
    m_connections.erase(it);
    return S_OK;
}

void ConnectionPoint::DisconnectAll() {
    std::vector<Connection> dropped;  // released after the lock
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_connections);
}

std::size_t ConnectionPoint::SinkCount() const {
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

HRESULT ConnectionPoint::Take(Snapshot& snapshot) const {
    std::lock_guard lock(m_mutex);
    try {
        snapshot.sinks.reserve(m_connections.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const Connection& c : m_connections) snapshot.sinks.push_back(c.sink);
    return S_OK;
}

ConnectionPointContainer::~ConnectionPointContainer() { DisconnectAll(); }

HRESULT ConnectionPointContainer::Add(REFIID outgoing) {
    if (Point(outgoing) != nullptr) return E_INVALIDARG;
    ComPtr<ConnectionPoint> point = ComPtr<ConnectionPoint>::Adopt(ConnectionPoint::Create(outgoing));
    if (!point) return E_OUTOFMEMORY;
    try {
        m_points.push_back(std::move(point));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ConnectionPointContainer::Find(REFIID riid, IConnectionPoint** ppCP) const {
    if (ppCP == nullptr) return E_POINTER;
    if (FAILED(CopyOut(Point(riid), ppCP))) return CONNECT_E_NOCONNECTION;
    return S_OK;
}

ConnectionPoint* ConnectionPointContainer::Point(REFIID outgoing) const {
    auto it = std::find_if(m_points.begin(), m_points.end(),
                           [&outgoing](const ComPtr<ConnectionPoint>& p) { return p->OutgoingIid() == outgoing; });
    return it == m_points.end() ? nullptr : it->get();
}

void ConnectionPointContainer::DisconnectAll() {
    for (const ComPtr<ConnectionPoint>& point : m_points) point->DisconnectAll();
}

}  // namespace korvane::com
