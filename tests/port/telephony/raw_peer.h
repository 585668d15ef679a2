// A bare SIP peer on a UDP socket or a TCP connection: sends hand-written messages and
// reads the replies, for what a well-behaved stack would never send. It talks to the
// line on its own loopback address (127.0.0.1 or ::1).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service_fixture.h"

namespace korvane::telephony::testing {

class RawPeer {
public:
    explicit RawPeer(const std::string& host = "127.0.0.1");
    // Connected over TCP to the line at linePort on 127.0.0.1; Send's port is then that one.
    struct Tcp {
        int linePort;
    };
    explicit RawPeer(Tcp tcp);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Port() const { return m_port; }
    // host:port of the peer itself, the host bracketed when IPv6.
    std::string Me() const { return HostPort(m_port); }
    // The line at `linePort` on the peer's address, as a URI's host and port.
    std::string HostPort(int port) const;
    const char* Transport() const { return m_tcp ? "TCP" : "UDP"; }  // as Via names it
    void Send(const std::string& message, int toPort);
    // The next datagram (over TCP: the next message), or nullopt after the timeout.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout);
    // The next response whose Call-ID is callId and whose status is at least minCode.
    std::optional<std::string> WaitResponse(const std::string& callId, int minCode,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // An INVITE from this peer to the line at linePort with the given SDP body (none
    // when empty).
    std::string Invite(int linePort, const std::string& callId, const std::string& sdp) const;
    // A request within the dialog that Invite(linePort, callId, ...) opened; `to` is the
    // To header of the line's answer (with its tag). An ACK for a failure response
    // must carry its INVITE's branch.
    std::string InDialog(const std::string& method, int linePort, const std::string& callId, const std::string& to,
                         int cseq, const std::string& branch, const std::string& sdp = "") const;
    // A response from this peer, as a user agent server, to the request (with a To tag
    // and the SDP body, if any); the Contact is the peer itself unless given.
    std::string Respond(const std::string& request, int code, const std::string& reason,
                        const std::string& sdp = "", const std::string& contact = "") const;
    // The next request of that method (INVITE, BYE, ...), skipping anything else.
    std::optional<std::string> WaitRequest(const std::string& method,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::string m_host;
    int m_fd = -1;
    int m_port = 0;
    bool m_tcp = false;
    std::string m_stream;  // TCP bytes read but not yet taken as a message
};

int StatusOf(const std::string& response);
std::string HeaderOf(const std::string& message, const std::string& name);
std::string BodyOf(const std::string& message);
// The port in the line's address (sip:user@host:port).
int LinePort();

// Sends the peer's INVITE (with that SDP, none when empty) to the line at linePort and
// waits until the listener is offered the call: one reference, or null with a failure
// recorded.
ITBasicCallControl* Ring(RawPeer& peer, Client& listener, int linePort, const std::string& callId,
                         const std::string& sdp);

// Answers the call the peer's INVITE rang, acknowledges the line's 200 (carrying
// ackSdp, the answer to an offer in the 200, when not empty) and waits until the
// listener has the call connected. The 200, or nullopt with a failure recorded.
std::optional<std::string> AnswerAndAck(RawPeer& peer, Client& listener, ITBasicCallControl* call, int linePort,
                                        const std::string& callId, const std::string& ackSdp = "");

}  // namespace korvane::telephony::testing
