// The service's SIP lines: one per local address (or just the one bind_address names),
// all on one port, kept in step with the addresses as they come and go. The program is
// told of one address, the primary's; each call runs on the line of the address it
// came to, or that the system sends from towards its destination.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/telephony/address_watch.h"
#include "port/telephony/sip_line.h"

namespace korvane::telephony {

// The line's address as printed: the primary URI, then the other addresses (all of
// them when few, else the first ones and a count).
std::string LineAnnouncement(const std::string& primaryUri, const std::vector<std::string>& otherHosts);

class SipLines {
public:
    // Service thread, as is everything the lines call.
    struct Handler {
        // A well-formed INVITE outside any dialog, on `line`.
        virtual void OnInvite(const std::shared_ptr<SipLine>& line, const sip_msg* msg) = 0;
        // Every line has closed gracefully.
        virtual void OnSipClosed() = 0;
        // Another line is primary now: its address went, or a new one leads the default route.
        virtual void OnPrimaryChanged(const std::shared_ptr<SipLine>& primary) = 0;

    protected:
        ~Handler() = default;
    };

    explicit SipLines(Handler& handler) : m_handler(handler) {}
    SipLines(const SipLines&) = delete;
    SipLines& operator=(const SipLines&) = delete;
    ~SipLines();

    // ---- Service thread.

    // Binds a line on every local address (on `bindAddress` alone when it is set) at
    // `port`, or the next port free on all of them (any for 0), and watches the
    // addresses from then on.
    base::Status Bind(const std::string& bindAddress, std::uint16_t port, const std::string& user);
    std::string Announcement() const;
    // The primary address's line.
    std::shared_ptr<SipLine> Primary() const;
    // The line a call to `destination` goes out on.
    std::shared_ptr<SipLine> For(const sockaddr_storage& destination) const;
    // Lines for new addresses; those of vanished ones go once no call holds them.
    void Rescan();
    // Closes the dropped lines that no call holds any more.
    void Sweep();
    // The same once the current handler has returned: libre may still be inside a line.
    void SweepSoon();
    // Stops taking requests; OnSipClosed follows once every line's transactions are done.
    void CloseGracefully();
    // Ends every session and frees the lines. Libre still open.
    void Close();

    // ---- Any thread. The primary address can move when its address goes away.
    std::string PrimaryUri() const;
    int PrimaryFamily() const;

private:
    class Relay;
    struct Entry {
        std::shared_ptr<Relay> relay;  // outlives its line's callbacks
        std::shared_ptr<SipLine> line;
    };

    base::Result<Entry> Open(const sockaddr_storage& address, std::uint16_t port);
    // One line per address at `port` (the first line's for 0); false when the first
    // address, or with `everywhere` any of them, cannot have it.
    bool BindAll(const std::vector<sockaddr_storage>& addresses, std::uint16_t port, bool everywhere);
    void Refused(const sockaddr_storage& address);
    void Publish();
    void OnLineClosed();

    Handler& m_handler;
    std::string m_user;
    std::uint16_t m_port = 0;
    bool m_restricted = false;  // bind_address: one line, never re-scanned
    bool m_closing = false;
    std::size_t m_open = 0;              // lines still closing gracefully
    std::vector<Entry> m_lines;          // live, the primary first
    std::vector<Entry> m_dropped;        // address gone, calls still on them
    std::vector<sockaddr_storage> m_refused;  // port taken there; said once
    AddressWatch m_watch;
    libre::Timer m_sweep;

    mutable std::mutex m_mutex;
    std::string m_primaryUri;
    int m_primaryFamily = AF_INET;
};

}  // namespace korvane::telephony
