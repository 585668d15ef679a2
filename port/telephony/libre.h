// The one include of libre for the service, and owning wrappers for what it allocates.
#pragma once

// libre's headers test these instead of including what they name.
#define HAVE_INTTYPES_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_INET6 1
#include <re.h>
#undef DEBUG_MODULE

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "port/telephony/thread_check.h"

namespace korvane::telephony::libre {

// Holds one libre reference (mem_deref when it goes).
template <class T>
class Handle {
public:
    Handle() = default;
    explicit Handle(T* p) : m_p(p) {}
    Handle(Handle&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    Handle& operator=(Handle o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    Handle(const Handle&) = delete;
    ~Handle() { reset(); }

    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For libre's allocators: drops what is held and lets them fill it.
    T** Out() {
        reset();
        return &m_p;
    }
    void reset() { mem_deref(std::exchange(m_p, nullptr)); }
    T* release() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// A libre timer that owns its callback and cancels itself when it goes. Started and
// cancelled on the service thread.
class Timer {
public:
    Timer() { tmr_init(&m_tmr); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Touches libre only when still pending: an owner may go on another thread once
    // its timer was cancelled on the service thread.
    ~Timer() {
        if (tmr_isrunning(&m_tmr)) tmr_cancel(&m_tmr);
    }

    // Runs `fire` once after `ms`, replacing whatever was pending.
    void Start(std::uint64_t ms, std::function<void()> fire) {
        KORVANE_ON_ANY_SERVICE_THREAD();
        m_fire = std::move(fire);
        tmr_start(&m_tmr, ms, &Timer::Fire, this);
    }
    void Cancel() {
        KORVANE_ON_ANY_SERVICE_THREAD();
        tmr_cancel(&m_tmr);
    }

private:
    static void Fire(void* arg) {
        // A copy: the callback may start the timer again, or destroy its owner.
        std::function<void()> fire = static_cast<Timer*>(arg)->m_fire;
        fire();
    }

    tmr m_tmr;
    std::function<void()> m_fire;
};

inline sockaddr_storage ToStorage(const sa& address) {
    sockaddr_storage out{};
    std::memcpy(&out, &address.u.sa, address.len);
    return out;
}

inline sa FromStorage(const sockaddr_storage& address) {
    sa out;
    sa_set_sa(&out, reinterpret_cast<const sockaddr*>(&address));
    return out;
}

// A buffer holding the text, read from its start; empty when out of memory.
inline Handle<mbuf> ToMbuf(std::string_view text) {
    Handle<mbuf> mb(mbuf_alloc(text.size() + 1));
    if (!mb) return {};
    if (mbuf_write_mem(mb.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0) return {};
    mbuf_set_pos(mb.get(), 0);
    return mb;
}

// What is left to read in the buffer, as text.
inline std::string Text(const mbuf* mb) {
    if (mb == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb));
}

}  // namespace korvane::telephony::libre
