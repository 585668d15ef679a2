/*
 * Plays the far end of a SIP call over a bare UDP or TCP socket, so that a test decides each
 * message itself. Messages are plain strings: they are built here, sent, received whole, and taken
 * apart by the header and status helpers. The waiting methods all read through Receive and drop
 * whatever does not match, so a test must wait for messages in the order they arrive. A dialog
 * starts with Invite, and the To header of the line's response then goes into each later request.
 * The last helpers drive both ends together, the raw peer and the listening client.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::telephony::testing {

namespace {

// A colon in the host marks IPv6. The host must be a numeric address, since inet_pton looks up no
// names. Port 0 leaves the choice to the kernel when the address is bound.
sockaddr_storage AddressOf(const std::string& host, int port) {
    sockaddr_storage sa{};
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(sa);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(sa);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
    }
    return sa;
}

socklen_t LengthOf(const sockaddr_storage& sa) {
    return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// Binds to port 0 and then asks the socket which port the kernel gave it, so that several peers
// can run side by side without agreeing on ports.
RawPeer::RawPeer(const std::string& host) : m_host(host) {
    sockaddr_storage sa = AddressOf(host, 0);
    m_fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(m_fd, reinterpret_cast<sockaddr*>(&sa), LengthOf(sa));
    // Reset to the whole storage, because getsockname reads it as the room available and writes
    // back the length used.
    socklen_t len = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

// The peer is the connecting side, so the line must already listen on linePort. m_port becomes the
// local port of this connection, not one that accepts others.
RawPeer::RawPeer(Tcp tcp) : m_host("127.0.0.1"), m_tcp(true) {
    sockaddr_storage sa = AddressOf(m_host, tcp.linePort);
    m_fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(m_fd, reinterpret_cast<sockaddr*>(&sa), LengthOf(sa));
    socklen_t len = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

RawPeer::~RawPeer() { close(m_fd); }

// IPv6 needs brackets to keep its colons apart from the port's: ::1 with port 5060 gives
// [::1]:5060.
std::string RawPeer::HostPort(int port) const {
    bool v6 = m_host.find(':') != std::string::npos;
    return (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(port);
}

namespace {

// One whole message from the front of a TCP stream, framed by its Content-Length.
std::optional<std::string> TakeMessage(std::string* stream) {
    size_t head = stream->find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    std::string length = HeaderOf(stream->substr(0, head + 2), "Content-Length");
    // The 4 is the blank line's own length: headers ending at 200 with a Content-Length of 150
    // make 354 bytes. Without that header the body counts as empty.
    size_t total = head + 4 + (length.empty() ? 0 : std::stoul(length));
    // The stream is left untouched here, so the next read can append the rest.
    if (stream->size() < total) return std::nullopt;
    std::string message = stream->substr(0, total);
    // What follows may be the start of the next message and stays for the next call.
    stream->erase(0, total);
    return message;
}

}  // namespace

// On TCP the message goes down the one connection and toPort is ignored. On UDP it leaves as a
// single datagram to toPort at the peer's own host address.
void RawPeer::Send(const std::string& message, int toPort) {
    if (m_tcp) {
        for (size_t sent = 0; sent < message.size();) {
            // TCP may take only part of the message, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error result instead of a SIGPIPE that would end the test
            // process.
            ssize_t n = send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the line closed the connection
            sent += static_cast<size_t>(n);
        }
        return;
    }
    sockaddr_storage sa = AddressOf(m_host, toPort);
    sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sa), LengthOf(sa));
}

// Gives one whole message, or nothing on a timeout, an error or a closed connection; the caller
// cannot tell these apart. On TCP the buffer is tried before polling, because one read may have
// brought two messages and poll would wait for bytes already taken.
std::optional<std::string> RawPeer::Receive(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (m_tcp)
            if (auto message = TakeMessage(&m_stream)) return message;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        // The negative check must come first, as poll takes a negative timeout to mean no limit.
        // The time left is worked out anew each turn, so a message arriving in pieces cannot
        // stretch the deadline.
        if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        if (!m_tcp) return std::string(buffer, static_cast<size_t>(n));
        m_stream.append(buffer, static_cast<size_t>(n));
    }
}

// Skips responses below minCode: with 200, a 100 or 180 is dropped but a 486 is returned, so a
// caller that wants success must check the code. Requests and other calls' responses read
// meanwhile are lost.
std::optional<std::string> RawPeer::WaitResponse(const std::string& callId, int minCode,
                                                 std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto m = Receive(left);
        if (!m) return std::nullopt;
        if (m->rfind("SIP/2.0 ", 0) == 0 && HeaderOf(*m, "Call-ID") == callId && StatusOf(*m) >= minCode) return m;
    }
    return std::nullopt;
}

// The branch and the From tag come from callId, so calls in one test need distinct IDs. The To
// header has no tag, which marks the request as opening a new dialog.
std::string RawPeer::Invite(int linePort, const std::string& callId, const std::string& sdp) const {
    std::string me = Me();
    std::string line = HostPort(linePort);
    std::string m = "INVITE sip:tester@" + line + " SIP/2.0\r\n"
                    "Via: SIP/2.0/" + Transport() + " " + me + ";branch=z9hG4bK-" + callId + "\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:peer@" + me + ">;tag=t-" + callId + "\r\n"
                    "To: <sip:tester@" + line + ">\r\n"
                    "Call-ID: " + callId + "\r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Contact: <sip:peer@" + me + ">\r\n";
    if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return m;
}

// For calls begun with Invite, as it repeats that From tag. The to argument must be the To header
// from the line's response, tag included, or the line cannot match the request to its dialog. The
// caller picks cseq and branch, since an ACK reuses the INVITE's number while a new request needs
// a higher one.
std::string RawPeer::InDialog(const std::string& method, int linePort, const std::string& callId,
                              const std::string& to, int cseq, const std::string& branch,
                              const std::string& sdp) const {
    std::string me = Me();
    std::string m = method + " sip:tester@" + HostPort(linePort) + " SIP/2.0\r\n"
                    "Via: SIP/2.0/" + Transport() + " " + me + ";branch=z9hG4bK-" + branch + "\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:peer@" + me + ">;tag=t-" + callId + "\r\n"
                    "To: " + to + "\r\n"
                    "Call-ID: " + callId + "\r\n"
                    "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                    "Contact: <sip:peer@" + me + ">\r\n";
    if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return m;
}

// Echoes the headers by which the sender matches a response to its request. A contact, if given,
// is the full header value, angle brackets included.
std::string RawPeer::Respond(const std::string& request, int code, const std::string& reason,
                             const std::string& sdp, const std::string& contact) const {
    std::string me = Me();
    std::string to = HeaderOf(request, "To");
    // The tag is made from the Call-ID, so a 180 and a 200 to the same INVITE carry the same one
    // and belong to one dialog.
    if (to.find(";tag=") == std::string::npos) to += ";tag=uas-" + HeaderOf(request, "Call-ID");
    std::string m = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n"
                    "Via: " + HeaderOf(request, "Via") + "\r\n"
                    "From: " + HeaderOf(request, "From") + "\r\n"
                    "To: " + to + "\r\n"
                    "Call-ID: " + HeaderOf(request, "Call-ID") + "\r\n"
                    "CSeq: " + HeaderOf(request, "CSeq") + "\r\n"
                    "Contact: " + (contact.empty() ? "<sip:peer@" + me + ">" : contact) + "\r\n";
    if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return m;
}

std::optional<std::string> RawPeer::WaitRequest(const std::string& method, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> m = Receive(left);
        if (!m) return std::nullopt;
        // The space keeps a longer method name with the same beginning from matching. The Call-ID
        // is not compared.
        if (m->rfind(method + " ", 0) == 0) return m;
    }
}

int StatusOf(const std::string& response) {
    // Eleven is the 8 characters of the prefix plus a three-digit code. A request gives 0, below
    // any real status.
    if (response.rfind("SIP/2.0 ", 0) != 0 || response.size() < 11) return 0;
    return std::atoi(response.c_str() + 8);
}

// Finds the first header with exactly this spelling and gives its value, or an empty string. The
// leading line break keeps the name from matching inside another header or the start line.
std::string HeaderOf(const std::string& message, const std::string& name) {
    size_t pos = message.find("\r\n" + name + ":");
    if (pos == std::string::npos) return {};
    // Steps over the line break, the name and the colon: 5 characters for To.
    pos += name.size() + 3;
    while (pos < message.size() && message[pos] == ' ') ++pos;
    return message.substr(pos, message.find("\r\n", pos) - pos);
}

std::string BodyOf(const std::string& message) {
    size_t pos = message.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : message.substr(pos + 4);
}

int LinePort() {
    std::wstring line = OwnLine();
    // The last colon is the one before the port; the scheme and an IPv6 address bring colons of
    // their own.
    return std::stoi(std::wstring(line.substr(line.rfind(L':') + 1)));
}

ITBasicCallControl* Ring(RawPeer& peer, Client& listener, int linePort, const std::string& callId,
                         const std::string& sdp) {
    peer.Send(peer.Invite(linePort, callId, sdp), linePort);
    SCOPED_TRACE(callId);
    return WaitUntilOffered(listener);
}

// Completes the handshake in its fixed order: answer, 200, ACK, connected. The 200 is returned
// because its To header is needed for later requests in the dialog. ackSdp serves an INVITE sent
// without SDP, where the line's offer comes in the 200 and the answer goes in the ACK.
std::optional<std::string> AnswerAndAck(RawPeer& peer, Client& listener, ITBasicCallControl* call, int linePort,
                                        const std::string& callId, const std::string& ackSdp) {
    const HRESULT answered = call->Answer();
    if (answered != S_OK) {
        ADD_FAILURE() << callId << ": Answer returned " << answered;
        return std::nullopt;
    }
    // Any final response ends the wait, so a refusal is reported at once with its status line.
    auto ok = peer.WaitResponse(callId, 200);
    if (!ok || StatusOf(*ok) != 200) {
        ADD_FAILURE() << callId << ": " << (ok ? ok->substr(0, ok->find("\r\n")) : "no final response");
        return std::nullopt;
    }
    peer.Send(peer.InDialog("ACK", linePort, callId, HeaderOf(*ok, "To"), 1, "ack-" + callId, ackSdp), linePort);
    if (!listener.sink.WaitForState(call, CS_CONNECTED)) {
        ADD_FAILURE() << callId << ": the call never became connected";
        return std::nullopt;
    }
    return ok;
}

}  // namespace korvane::telephony::testing
