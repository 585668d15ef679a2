// One SIP line: UDP and TCP bound on one local address and port, the session socket
// and the listeners. Datagrams are read whole (datagram_read.h); every request is
// screened first (request_check.h) and, once passed, mended (request_mend.h); new
// INVITEs go to the line's handler; OPTIONS it answers itself. A stack of its own per
// address: libre picks a transport by address family alone, so a line's requests and
// responses leave from its address only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "port/base/result.h"
#include "port/telephony/datagram_read.h"
#include "port/telephony/libre.h"
#include "port/telephony/refusals.h"

namespace korvane::telephony {

inline constexpr const char* kAllowHeader = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n";

class SipLine {
public:
    // Service thread, as is everything the line calls.
    struct Handler {
        // A well-formed INVITE outside any dialog: the handler answers it or starts a call.
        virtual void OnInvite(const sip_msg* msg) = 0;
        // sip_close(false) has finished with the last transaction.
        virtual void OnSipClosed() = 0;

    protected:
        ~Handler() = default;
    };

    explicit SipLine(Handler& handler) : m_handler(handler) {}
    SipLine(const SipLine&) = delete;
    SipLine& operator=(const SipLine&) = delete;
    ~SipLine();

    // Binds UDP and TCP on `host` (a numeric address of this host) at `port` (any free
    // one for 0), and listens. Service thread.
    base::Status Bind(const std::string& host, std::uint16_t port, const std::string& user);

    const std::string& Uri() const { return m_uri; }  // sip:user@host:port
    const sockaddr_storage& Address() const { return m_address; }
    std::uint16_t Port() const;
    ::sip* Stack() const { return m_sip.get(); }
    sipsess_sock* Sessions() const { return m_sock.get(); }

    // A new INVITE offered without a transaction (refusals.h): 180 now, `cancelled` when
    // its CANCEL comes (from inside libre), until it is refused or StopRinging.
    bool Ring(const sip_msg* msg, std::function<void()> cancelled);
    void StopRinging(const sip_msg* msg);
    // False once a CANCEL has refused it (or it was never rung).
    bool StillRinging(const sip_msg* msg) const { return m_refusals.Ringing(*msg); }
    // A final failure to a new INVITE, without a transaction: its retransmissions get the
    // same response and its ACK is taken by the line. `headers`: lines ending in CRLF.
    void Reply(const sip_msg* msg, std::uint16_t code, const char* reason, const char* headers = kAllowHeader);
    // Stops taking requests; OnSipClosed follows once the transactions are done.
    void CloseGracefully();
    // Ends every session and frees the line. Service thread; libre still open.
    void Close();

private:
    static bool OnScreen(const sip_msg* msg, void* arg);
    static void OnConnect(const sip_msg* msg, void* arg);
    static bool OnRequest(const sip_msg* msg, void* arg);
    static void OnExit(void* arg);
    void SweepRefusals();

    Handler& m_handler;
    std::string m_uri;
    sockaddr_storage m_address{};
    libre::Handle<dnsc> m_dnsc;
    libre::Handle<::sip> m_sip;
    libre::Handle<sipsess_sock> m_sock;
    libre::Handle<sip_lsnr> m_screen;  // ahead of the sessions' listener
    libre::Handle<sip_lsnr> m_listener;
    Refusals m_refusals;
    libre::Timer m_refusalSweep;  // while any refusal is kept
    DatagramRead m_datagrams;
};

}  // namespace korvane::telephony
