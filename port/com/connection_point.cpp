#include "port/com/connection_point.h"

#include <algorithm>
#include <new>
#include <utility>

namespace korvane::com {

ConnectionPoint* ConnectionPoint::Create(REFIID outgoing) { return new (std::nothrow) ConnectionPoint(outgoing); }

// Only reached through the last Release: nobody can call Advise any more.
ConnectionPoint::~ConnectionPoint() {
    for (Connection& c : m_connections) c.sink->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        AddRef();
        *ppvObject = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG ConnectionPoint::Release() {
    ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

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
    auto* sink = static_cast<IUnknown*>(outgoing);

    HRESULT hr;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            hr = E_UNEXPECTED;  // the source went away while we asked the sink
        } else {
            try {
                DWORD cookie = NextCookie();
                m_connections.push_back({cookie, sink});
                *pdwCookie = cookie;
                return S_OK;
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
        }
    }
    sink->Release();
    return hr;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_connections.begin(), m_connections.end(),
                               [dwCookie](const Connection& c) { return c.cookie == dwCookie; });
        if (it == m_connections.end()) return CONNECT_E_NOCONNECTION;
        sink = it->sink;
        m_connections.erase(it);
    }
    sink->Release();
    return S_OK;
}

void ConnectionPoint::DisconnectAll() {
    std::vector<Connection> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_connections);
    }
    for (Connection& c : dropped) c.sink->Release();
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
    for (const Connection& c : m_connections) {
        c.sink->AddRef();
        snapshot.sinks.push_back(c.sink);
    }
    return S_OK;
}

ConnectionPoint::Snapshot::~Snapshot() {
    for (IUnknown* sink : sinks) sink->Release();
}

ConnectionPointContainer::~ConnectionPointContainer() {
    for (ConnectionPoint* point : m_points) {
        point->DisconnectAll();
        point->Release();
    }
}

HRESULT ConnectionPointContainer::Add(REFIID outgoing) {
    if (Point(outgoing) != nullptr) return E_INVALIDARG;
    ConnectionPoint* point = ConnectionPoint::Create(outgoing);
    if (point == nullptr) return E_OUTOFMEMORY;
    try {
        m_points.push_back(point);
    } catch (const std::bad_alloc&) {
        point->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ConnectionPointContainer::Find(REFIID riid, IConnectionPoint** ppCP) const {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = Point(riid);
    if (*ppCP == nullptr) return CONNECT_E_NOCONNECTION;
    (*ppCP)->AddRef();
    return S_OK;
}

ConnectionPoint* ConnectionPointContainer::Point(REFIID outgoing) const {
    auto it = std::find_if(m_points.begin(), m_points.end(),
                           [&outgoing](const ConnectionPoint* p) { return p->OutgoingIid() == outgoing; });
    return it == m_points.end() ? nullptr : *it;
}

void ConnectionPointContainer::DisconnectAll() {
    for (ConnectionPoint* point : m_points) point->DisconnectAll();
}

}  // namespace korvane::com
