// The flood benchmark: a Korvane in a call (flood_peer) is attacked on loopback, first
// with a flood of INVITEs over UDP, then with a flood of OPTIONS at the same rate, then
// with a burst of RTP-shaped junk at its media ports. This process is the far end of the
// call: it sends the call's audio and reads what the peer sends, so it can tell whether
// the call's media broke. It prints its figures against the targets and exits 0 once it
// has run.
//
//   flood_bench [--flood-seconds N] [--flood-rate N] [--junk-seconds N] [--junk-rate N]
//               [--only flood|options|junk] [--peer PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "peer_process.h"
#include "proc_stats.h"
#include "tests/support/loopback_line_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane::bench::ChildProcess;
using korvane::bench::ParseInt;

// Seconds times rate gives the number sent, so the defaults come to 60 × 1000 = 60000 requests in
// a flood and 30 × 10000 = 300000 junk datagrams. The two request floods share one length and one
// rate, which lets their figures be compared directly.
struct Options {
    int floodSeconds = 60;
    int floodRate = 1000;
    int junkSeconds = 30;
    int junkRate = 10000;
    bool flood = true;         // of INVITEs
    bool optionsFlood = true;  // of OPTIONS, at the same rate and for as long
    bool junk = true;
    // The default path is fixed when the program is built; --peer replaces it.
    std::string peer = KORVANE_FLOOD_PEER;
};

// ---- sockets -------------------------------------------------------------------------

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// An IPv4 socket bound to loopback that owns its descriptor, hence no copying: a copy would close
// the same descriptor twice. One object may be used from two threads, as the flood does, with one
// thread sending while another receives.
class Udp {
public:
    // Port 0 lets the kernel choose a free port. A failed bind does not throw; it is kept for
    // Bound(), because MediaPair expects some ports to be taken and tries others.
    explicit Udp(int port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Asks for 4 MB (4 × 1048576 bytes) of receive buffer, so that a burst of answers can wait
        // here until the reader gets to it; an answer dropped at this end would be counted as one
        // the peer never gave. The kernel may grant less, up to its own limit.
        int size = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = Loopback(port);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Reads the address back, since with port 0 the real port is known only after the bind,
        // and it has to go into the Via, Contact and SDP text.
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Udp() { close(m_fd); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    bool Bound() const { return m_bound; }
    int Port() const { return m_port; }
    int Fd() const { return m_fd; }
    void Send(const void* data, size_t size, int port) const {
        sockaddr_in to = Loopback(port);
        sendto(m_fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void Send(const std::string& text, int port) const { Send(text.data(), text.size(), port); }
    // Waits at most timeoutMs for one datagram. A timeout and a socket error both give nullopt, so
    // callers just go round their loop again; an empty datagram gives an empty string, which still
    // counts as received.
    std::optional<std::string> Receive(int timeoutMs) const {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_bound = false;
};

// Two sockets on an even port and the next, as an SDP line needs them.
struct MediaPair {
    // Held by pointer because Udp can be neither copied nor moved. Both are null when Bind found
    // no free pair.
    std::unique_ptr<Udp> rtp, rtcp;
    static MediaPair Bind() {
        std::minstd_rand random{std::random_device{}()};
        for (int attempt = 0; attempt < 200; ++attempt) {
            // Even ports from 40000 to 40000 + 2 × 9999 = 59998, so the RTCP port above is 59999
            // at most. A pair with one port taken is destroyed at the end of its attempt, which
            // closes the half that did bind.
            int port = 40000 + 2 * static_cast<int>(random() % 10000);
            MediaPair pair{std::make_unique<Udp>(port), std::make_unique<Udp>(port + 1)};
            if (pair.rtp->Bound() && pair.rtcp->Bound()) return pair;
        }
        return {};
    }
};

// ---- SIP text ------------------------------------------------------------------------

std::string Header(const std::string& message, const std::string& name) {
    // Starts at the first line break, so the request or status line is never taken for a header.
    // The name must match in case and be followed directly by a colon, so asking for To does not
    // stop at a longer name beginning with those letters. The first match wins, and a header that
    // is not there gives an empty string.
    for (size_t at = message.find("\r\n"); at != std::string::npos; at = message.find("\r\n", at + 2)) {
        size_t start = at + 2;
        if (message.compare(start, name.size(), name) == 0 && message[start + name.size()] == ':') {
            size_t value = message.find_first_not_of(' ', start + name.size() + 1);
            size_t end = message.find("\r\n", value);
            return message.substr(value, end - value);
        }
    }
    return {};
}

// The response code, read after the eight characters of "SIP/2.0 ". Anything else, such as a
// request from the peer, gives 0, which callers treat as no answer.
int Status(const std::string& message) {
    return message.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(message.c_str() + 8) : 0;
}

std::string Body(const std::string& message) {
    size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// The port is the number after "m=audio ": two characters, the media name and a space, hence size
// + 3. A missing media line gives 0, the same as a stream refused with port 0, so callers need a
// single test.
int MediaPort(const std::string& sdp, const std::string& media) {
    size_t at = sdp.find("m=" + media + " ");
    return at == std::string::npos ? 0 : std::atoi(sdp.c_str() + at + media.size() + 3);
}

// Where the peer takes calls, parsed in Run from the address it announces.
struct Line {
    std::string user, host;
    int port = 0;
};

// Builds one SIP request as text. The Call-ID doubles as our From tag, so requests with the same
// callId and the peer's tag in To belong to one dialog. An empty toHeader means a first request,
// whose To has no tag yet; later ones pass the To header of the peer's response. The z9hG4bK
// prefix marks the branch as a transaction id under RFC 3261, so the caller must choose a new
// branch for each new transaction.
std::string Request(const std::string& method, const Line& to, int fromPort, const std::string& callId,
                    const std::string& branch, const std::string& toHeader, int cseq, const std::string& sdp) {
    const std::string me = "127.0.0.1:" + std::to_string(fromPort);
    const std::string uri = "sip:" + to.user + "@" + to.host + ":" + std::to_string(to.port);
    std::string m = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + branch +
                    "\r\nMax-Forwards: 70\r\nFrom: <sip:bench@" + me + ">;tag=" + callId + "\r\nTo: " +
                    (toHeader.empty() ? "<" + uri + ">" : toHeader) + "\r\nCall-ID: " + callId +
                    "\r\nCSeq: " + std::to_string(cseq) + " " + (method == "ACK" ? "ACK" : method) +
                    "\r\nContact: <sip:bench@" + me + ">\r\n";
    if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
    // The length is that of the body alone, and the blank line is written even when there is no
    // body, because it ends the headers.
    return m + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Offers PCMU audio and, unless videoPort is 0, VP8 video as payload type 96. The RTCP ports are
// not written out, so they are the RTP ports plus one, which is why MediaPair binds neighbours.
std::string Offer(int audioPort, int videoPort) {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio " + std::to_string(audioPort) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    if (videoPort != 0) sdp += "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
    return sdp;
}

// ---- the call ------------------------------------------------------------------------

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The call's far end: our audio out every 20 ms, and the peer's audio and video in, with
// the longest silence on each since the last Reset.
class FarEnd {
public:
    FarEnd() : m_audio(MediaPair::Bind()), m_video(MediaPair::Bind()) {}
    // The threads use the sockets and the mutex, so they are joined here before those members are
    // destroyed.
    ~FarEnd() { Stop(); }

    // Must be true before the ports are asked for or Start is called, as both dereference the RTP
    // sockets.
    bool Ready() const { return m_audio.rtp && m_video.rtp; }
    int AudioPort() const { return m_audio.rtp->Port(); }
    int VideoPort() const { return m_video.rtp->Port(); }

    // Runs one sending and two receiving threads. The stop flag is never cleared again, so a
    // FarEnd runs once: threads started after Stop would leave their loops at once.
    void Start(int peerAudioPort) {
        m_threads.emplace_back([this, peerAudioPort] { SendAudio(peerAudioPort); });
        m_threads.emplace_back([this] { Receive(*m_audio.rtp, m_audioGap, m_audioLast, m_audioCount); });
        m_threads.emplace_back([this] { Receive(*m_video.rtp, m_videoGap, m_videoLast, m_videoCount); });
    }
    // May be called twice, as Run and the destructor together do: the list is empty after the
    // first join.
    void Stop() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
    }
    // Gaps are measured from now on.
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_audioGap = m_videoGap = {};
        // Starting the clock afresh keeps a silence from before the measured stretch out of its
        // longest gap.
        m_audioLast = m_videoLast = Clock::now();
        m_audioCount = m_videoCount = 0;
    }
    struct Figures {
        double audioGapMs, videoGapMs;
        unsigned long audioPackets, videoPackets;
    };
    Figures Take() {
        std::lock_guard lock(m_mutex);
        auto now = Clock::now();
        // The silence still running counts too. If the longest gap between packets was 40 ms but
        // the last packet came 900 ms ago, the figure is 900 ms; without this, a stream that died
        // for good would look healthy.
        return {Ms(std::max(m_audioGap, now - m_audioLast)), Ms(std::max(m_videoGap, now - m_videoLast)),
                m_audioCount, m_videoCount};
    }

private:
    void SendAudio(int toPort) {
        // A 12-byte RTP header and 160 bytes of payload, 20 ms of PCMU at 8000 samples a second.
        // The first byte says RTP version 2, the second payload type 0, which is PCMU.
        unsigned char packet[12 + 160] = {0x80, 0x00};
        std::uint32_t ssrc = 0x4b6f7276;
        std::memcpy(packet + 8, &ssrc, 4);
        // 0xff is silence in mu-law.
        std::memset(packet + 12, 0xff, 160);
        auto next = Clock::now();
        for (std::uint16_t seq = 0; !m_stop; ++seq) {
            // The timestamp counts samples, so it moves on by 160 a packet: packet 3 carries 480.
            std::uint32_t stamp = htonl(seq * 160u);
            std::uint16_t s = htons(seq);
            std::memcpy(packet + 2, &s, 2);
            std::memcpy(packet + 4, &stamp, 4);
            // Sent from the socket the peer sends to, so the packets come from the address and
            // port given in our offer.
            m_audio.rtp->Send(packet, sizeof packet, toPort);
            // The next time is reckoned from the last due time, not from now, so late wake-ups do
            // not add up and the average stays at 50 packets a second.
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }
    // Serves both streams; the references name the stream's own figures, which are touched only
    // under m_mutex because Reset and Take run on the main thread. The 50 ms timeout bounds how
    // long Stop waits for an idle stream.
    void Receive(const Udp& socket, Clock::duration& gap, Clock::time_point& last, unsigned long& count) {
        while (!m_stop) {
            if (!socket.Receive(50)) continue;
            std::lock_guard lock(m_mutex);
            auto now = Clock::now();
            gap = std::max(gap, now - last);
            last = now;
            ++count;
        }
    }

    MediaPair m_audio, m_video;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    Clock::duration m_audioGap{}, m_videoGap{};
    Clock::time_point m_audioLast = Clock::now(), m_videoLast = Clock::now();
    unsigned long m_audioCount = 0, m_videoCount = 0;
};

// The peer's news about its call's streams, read off its output.
struct PeerNews {
    int inactive = 0;  // streams reported stopped
    bool ended = false;
    // Takes the lines that are ready and does not wait for more. The figures build up over the
    // whole run, so reports subtract the count from before their stretch, while ended stays set
    // once seen.
    void Read(ChildProcess& peer) {
        while (auto line = peer.ReadLine(korvane::test_support::Stream::Out, 0ms)) {
            if (line->text.find("MEDIA INACTIVE") != std::string::npos) ++inactive;
            if (line->text.find("ENDED") != std::string::npos) ended = true;
        }
    }
};

// Resident memory in MB. The peak is the highest of the samples taken, so a rise and fall between
// two samples is not seen.
struct Memory {
    double start = 0, peak = 0, end = 0;
    void Sample(pid_t pid, bool first = false) {
        auto s = korvane::bench::Sample(pid);
        // A sample that could not be taken leaves the earlier figures as they were.
        if (!s) return;
        if (first) start = s->rssMb;
        peak = std::max(peak, s->rssMb);
        end = s->rssMb;
    }
};

// Takes a copy, since it has to sort. The index is p times the count, rounded down: the median of
// 5 values is index 2, the middle one, and p99 of 50 values is index 49, the largest. The min
// keeps p = 1 inside the array, and no values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// UDP datagrams the kernel dropped at this process's sockets on these ports.
unsigned long SocketDrops(pid_t pid, const std::vector<int>& ports) {
    // This table covers the process's whole network namespace, so it is the port list that picks
    // out the sockets. The counters run from each socket's creation, and callers take the
    // difference of two readings.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(in, line);
    unsigned long drops = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer, drop;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> ref >>
            pointer >> drop;
        // The local address is hexadecimal text such as 0100007F:9C40, where 9C40 is port 40000.
        int port = static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) drops += std::strtoul(drop.c_str(), nullptr, 10);
    }
    return drops;
}

// The seconds should be the measured length of the stretch the media figures cover, as the packet
// rates are divided by it.
void PrintMedia(const FarEnd::Figures& media, const PeerNews& news, double seconds) {
    std::printf("  call media      the peer's audio %.0f packets/s, longest gap %.0f ms; video %.0f packets/s, "
                "longest gap %.0f ms\n",
                static_cast<double>(media.audioPackets) / seconds, media.audioGapMs,
                static_cast<double>(media.videoPackets) / seconds, media.videoGapMs);
    std::printf("                  streams the peer reported stopped: %d%s   (target: none, and the call up)\n",
                news.inactive, news.ended ? "; THE CALL ENDED" : "");
}

void PrintMemory(const Memory& memory) {
    std::printf("  peer memory     resident %.1f MB at the start, %.1f MB at the peak, %.1f MB after (%+.1f MB; "
                "target within 10 MB)\n",
                memory.start, memory.peak, memory.end, memory.end - memory.start);
}

// ---- the request floods --------------------------------------------------------------

// What a flood sends, and how its answers are taken.
struct FloodKind {
    // The method goes into the request line and CSeq as it stands.
    std::string method;
    std::string requests;  // what the report calls them
    // The number after the prefix is the request's index in the outcomes, so an answer finds its
    // request by Call-ID alone. The two floods need different prefixes, or a late answer to one
    // could be booked to the other.
    std::string idPrefix;  // of each request's Call-ID and branch, then its number
    std::string body;
    // Final failures are acknowledged and provisional responses come first (INVITE);
    // otherwise the one response is all (OPTIONS).
    bool invite = false;
    std::string answerTarget, timeTarget;
};

FloodKind InviteFlood() {
    const std::string offer = Offer(9, 0);  // nothing is ever sent there
    return {"INVITE", "INVITEs", "flood-", offer, true, "every one", "p99 under 50 ms"};
}

FloodKind OptionsFlood() {
    return {"OPTIONS", "OPTIONS", "options-", "", false, "every one, with 200", "p99 under 50 ms"};
}

void RunFlood(const Options& options, const FloodKind& kind, ChildProcess& peer, const Line& line, FarEnd& far,
              PeerNews& news) {
    // Declared before the reader thread and outliving it: the reader uses this socket until it is
    // joined.
    Udp flood;
    struct Outcome {
        Clock::time_point sent;
        std::optional<Clock::time_point> first, final;
        int code = 0;
    };
    const int total = options.floodSeconds * options.floodRate;
    std::vector<Outcome> outcomes(static_cast<size_t>(total));
    // Guards the outcomes and the codes while the reader runs; after the join they are read
    // without it.
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::map<int, int> codes;
    std::thread reader([&] {
        while (!stop) {
            auto m = flood.Receive(50);
            if (!m) continue;
            auto now = Clock::now();
            std::string id = Header(*m, "Call-ID");
            // Passes over anything that does not belong to this flood; the index check below then
            // keeps a strange number from reaching outside the array.
            if (id.rfind(kind.idPrefix, 0) != 0) continue;
            int index = std::atoi(id.c_str() + kind.idPrefix.size());
            int code = Status(*m);
            if (index < 0 || index >= total || code == 0) continue;
            std::lock_guard lock(mutex);
            Outcome& o = outcomes[static_cast<size_t>(index)];
            // A provisional response sets just this time, and a final one sets it too if nothing
            // came before, so the first response is never later than the final one.
            if (!o.first) o.first = now;
            // A final response that is sent again changes neither the time nor the count of codes,
            // so the counts add up to the number of requests answered.
            if (code >= 200 && !o.final) {
                o.final = now;
                o.code = code;
                ++codes[code];
            }
            // Every final response is acknowledged, as a well-behaved caller would; a resent
            // one again.
            if (kind.invite && code >= 300)
                flood.Send(Request("ACK", line, flood.Port(), id, id, Header(*m, "To"), 1, ""), line.port);
        }
    });

    // The CPU reading before the flood; the peer's use is the difference from the reading taken 8
    // s after it.
    auto sample = korvane::bench::Sample(peer.Pid());
    Memory memory;
    memory.Sample(peer.Pid(), true);
    far.Reset();
    news.Read(peer);
    const int newsBefore = news.inactive;
    const auto start = Clock::now();
    auto next = start;
    // At 1000 a second that is 10 requests every 10 ms. Sleeping after each single request would
    // ask for finer timing than a sleep gives.
    const int batch = std::max(1, options.floodRate / 100);  // every 10 ms
    for (int sent = 0; sent < total;) {
        for (int i = 0; i < batch && sent < total; ++i, ++sent) {
            const std::string id = kind.idPrefix + std::to_string(sent);
            {
                std::lock_guard lock(mutex);
                // Set before the send, under the lock, because the answer may reach the reader
                // before Send has even returned.
                outcomes[static_cast<size_t>(sent)].sent = Clock::now();
            }
            flood.Send(Request(kind.method, line, flood.Port(), id, id, "", 1, kind.body), line.port);
        }
        // Due times are absolute here as well: after a slow batch the sleep returns at once and
        // the loop catches up.
        next += 10ms;
        std::this_thread::sleep_until(next);
        // About once a second: at 1000 a second in batches of 10, the remainder falls below 10
        // just when sent reaches 1000, 2000 and so on.
        if (sent % options.floodRate < batch) memory.Sample(peer.Pid());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken before the waits below, so that the packet rates and gaps are those of the flood
    // itself.
    FarEnd::Figures media = far.Take();
    // Late answers, and the quiet after which the peer hands memory back (its line keeps an
    // acknowledged refusal's key for 5 s; the peer trims 6 s after its last call ended, so
    // not after OPTIONS alone).
    std::this_thread::sleep_for(8s);
    // Set after the wait, so that late answers are still booked and refusals still acknowledged.
    // The join must come before the outcomes are read.
    stop = true;
    reader.join();
    memory.Sample(peer.Pid());
    news.Read(peer);
    auto after = korvane::bench::Sample(peer.Pid());
    // Refusals never acknowledged are forgotten after 32 s, as libre's transactions are
    // (an OPTIONS answered in one would be kept as long).
    std::this_thread::sleep_for(32s);
    auto later = korvane::bench::Sample(peer.Pid());

    // Response times in milliseconds from each request's own send time. Requests without an answer
    // are left out of the percentiles and counted as unanswered, so the two must be read together.
    std::vector<double> first, final;
    int unanswered = 0;
    for (const Outcome& o : outcomes) {
        if (o.first) first.push_back(Ms(*o.first - o.sent));
        if (o.final) final.push_back(Ms(*o.final - o.sent));
        else ++unanswered;
    }
    std::printf("%s flood: %d %s over UDP at %d a second for %.1f s, during a call\n", kind.method.c_str(), total,
                kind.requests.c_str(), options.floodRate, seconds);
    std::printf("  answered        %zu of %d with a final response (", final.size(), total);
    for (auto it = codes.begin(); it != codes.end(); ++it)
        std::printf("%s%d: %d", it == codes.begin() ? "" : ", ", it->first, it->second);
    std::printf("); %d unanswered   (target: %s)\n", unanswered, kind.answerTarget.c_str());
    if (kind.invite)
        std::printf("  first response  p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", Percentile(first, 0.5),
                    Percentile(first, 0.99), first.empty() ? 0 : *std::max_element(first.begin(), first.end()));
    std::printf("  %s p50 %.2f ms, p99 %.2f ms, max %.1f ms", kind.invite ? "final response " : "response       ",
                Percentile(final, 0.5), Percentile(final, 0.99),
                final.empty() ? 0 : *std::max_element(final.begin(), final.end()));
    if (!kind.timeTarget.empty()) std::printf("   (target: %s)", kind.timeTarget.c_str());
    std::printf("\n");
    // The CPU reading covers the 8 s wait as well, so the divisor does too: 34 CPU seconds over a
    // 60 s flood is 34 / 68 = 0.50 cores.
    if (sample && after)
        std::printf("  peer CPU        %.2f cores over the flood and the 8 s after it\n",
                    (after->cpuSeconds - sample->cpuSeconds) / (seconds + 8));
    PrintMemory(memory);
    if (later) std::printf("                  %.1f MB 40 s after (%+.1f MB)\n", later->rssMb, later->rssMb - memory.start);
    PeerNews during = news;
    // Leaves the streams that stopped during this flood: with 1 reported before it and 3 by now,
    // it prints 2.
    during.inactive -= newsBefore;
    PrintMedia(media, during, seconds);
}

// ---- the junk burst ------------------------------------------------------------------

void RunJunk(const Options& options, ChildProcess& peer, const std::vector<int>& ports, FarEnd& far,
             PeerNews& news) {
    Udp junk;
    std::minstd_rand random{std::random_device{}()};
    unsigned char rtp[12 + 160] = {0x80};
    auto before = korvane::bench::Sample(peer.Pid());
    // Read before the burst, so that datagrams dropped earlier in the call are not charged to it.
    const unsigned long dropsBefore = SocketDrops(peer.Pid(), ports);
    Memory memory;
    memory.Sample(peer.Pid(), true);
    far.Reset();
    news.Read(peer);
    const int newsBefore = news.inactive;
    // Computed as long because the largest options, 3600 s at 1000000 a second, make 3600000000,
    // more than an int holds.
    const long total = long{options.junkSeconds} * options.junkRate;
    const int batch = std::max(1, options.junkRate / 100);
    const auto start = Clock::now();
    auto next = start;
    for (long sent = 0; sent < total;) {
        for (int i = 0; i < batch && sent < total; ++i, ++sent) {
            // RTP-shaped, with the call's payload types and a new SSRC and sequence each time.
            const int port = ports[static_cast<size_t>(sent) % ports.size()];
            // The marker bit stays clear, and the timestamp and payload stay zero throughout; what
            // varies is the type, the sequence number and the SSRC.
            rtp[1] = static_cast<unsigned char>(sent % 2 == 0 ? 0 : 96);
            std::uint32_t r[2] = {static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random())};
            std::memcpy(rtp + 2, &r[0], 2);
            std::memcpy(rtp + 8, &r[1], 4);
            junk.Send(rtp, sizeof rtp, port);
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
        if (sent % options.junkRate < batch) memory.Sample(peer.Pid());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Unlike in the request floods, the CPU is read as soon as the sending ends, so the figure is
    // for the burst alone and is divided by its length without the wait.
    auto during = korvane::bench::Sample(peer.Pid());
    FarEnd::Figures media = far.Take();
    const unsigned long drops = SocketDrops(peer.Pid(), ports) - dropsBefore;
    // Gives the peer time to work off what is queued and to report a stopped stream before memory
    // and news are read for the last time.
    std::this_thread::sleep_for(3s);
    memory.Sample(peer.Pid());
    news.Read(peer);

    std::printf("Junk burst: %ld RTP-shaped datagrams at %d a second for %.1f s at the call's %zu media ports\n", total,
                options.junkRate, seconds, ports.size());
    if (before && during)
        std::printf("  peer CPU        %.2f cores during the burst   (target: under one)\n",
                    (during->cpuSeconds - before->cpuSeconds) / seconds);
    std::printf("  socket drops    %lu datagrams dropped by the kernel at the peer's media sockets\n", drops);
    PrintMemory(memory);
    PeerNews after = news;
    after.inactive -= newsBefore;
    PrintMedia(media, after, seconds);
}

// ---- main ----------------------------------------------------------------------------

int Run(const Options& options) {
    auto env = korvane::test_support::LoopbackLineEnv("flood");
    ChildProcess peer(korvane::bench::PeerOptions({options.peer}, env));
    auto announced = korvane::bench::WaitFor(peer, "LINE sip:", 15s);
    if (!peer.Started() || !announced || !korvane::bench::WaitFor(peer, "READY", 5s)) {
        std::printf("flood_bench: the peer did not come up\n%s", korvane::bench::Tail(peer).c_str());
        return 0;
    }
    // LINE sip:user@host:port
    const std::string uri = announced->text.substr(announced->text.find("sip:") + 4);
    Line line{uri.substr(0, uri.find('@')), uri.substr(uri.find('@') + 1, uri.rfind(':') - uri.find('@') - 1),
              std::atoi(uri.c_str() + uri.rfind(':') + 1)};

    FarEnd far;
    // The call's INVITE, ACK and BYE all leave from this socket, so their From and Contact agree;
    // each flood opens a socket of its own, which keeps its answers away from here.
    Udp sip;
    if (!far.Ready()) {
        std::printf("flood_bench: no media ports\n");
        return 0;
    }
    sip.Send(Request("INVITE", line, sip.Port(), "call", "call-1", "", 1, Offer(far.AudioPort(), far.VideoPort())),
             line.port);
    std::optional<std::string> ok;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !ok;)
        if (auto m = sip.Receive(100); m && Status(*m) >= 200) ok = m;
    if (!ok || Status(*ok) != 200) {
        std::printf("flood_bench: the call was not answered\n%s", korvane::bench::Tail(peer).c_str());
        return 0;
    }
    // Carries the tag the peer added, without which the ACK and the BYE would not match its
    // dialog.
    const std::string to = Header(*ok, "To");
    // The ACK of a 200 is a transaction of its own, hence a new branch, but it repeats the
    // INVITE's CSeq number, 1.
    sip.Send(Request("ACK", line, sip.Port(), "call", "call-ack", to, 1, ""), line.port);
    const std::string answer = Body(*ok);
    const int audio = MediaPort(answer, "audio"), video = MediaPort(answer, "video");
    far.Start(audio);
    PeerNews news;
    std::this_thread::sleep_for(3s);  // the media settle
    std::printf("A call from this process to the peer (%s): audio both ways, the peer's video to us\n\n", uri.c_str());

    if (options.flood) {
        RunFlood(options, InviteFlood(), peer, line, far, news);
        std::printf("\n");
    }
    if (options.optionsFlood) {
        RunFlood(options, OptionsFlood(), peer, line, far, news);
        std::printf("\n");
    }
    if (options.junk) {
        // Junk goes to the RTCP ports too, taken to be the RTP ports plus one. Without a video
        // stream its two ports are left out, as port 0 is no target.
        std::vector<int> ports = {audio, audio + 1};
        if (video != 0) ports.insert(ports.end(), {video, video + 1});
        RunJunk(options, peer, ports, far, news);
    }
    // The next request in the dialog, so its CSeq goes up to 2.
    sip.Send(Request("BYE", line, sip.Port(), "call", "call-bye", to, 2, ""), line.port);
    std::this_thread::sleep_for(300ms);
    // The audio runs on until the BYE has had its 300 ms, so the media do not fall silent while
    // the call is still up.
    far.Stop();
    peer.CloseInput();
    peer.Wait(5s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // A last option without its value leaves value null, which counts as an error and is never
    // passed on to the parser.
    for (int i = 1; i < argc; i += 2) {  // each option takes a value
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--flood-seconds" && ok) ok = ParseInt(value, 1, 3600, options.floodSeconds);
        else if (arg == "--flood-rate" && ok) ok = ParseInt(value, 1, 100000, options.floodRate);
        else if (arg == "--junk-seconds" && ok) ok = ParseInt(value, 1, 3600, options.junkSeconds);
        else if (arg == "--junk-rate" && ok) ok = ParseInt(value, 1, 1000000, options.junkRate);
        else if (arg == "--peer" && ok) options.peer = value;
        else if (arg == "--only" && ok) {
            std::string which = value;
            ok = which == "flood" || which == "options" || which == "junk";
            // Sets all three switches, so when --only is given more than once the last one holds.
            options.flood = which == "flood";
            options.optionsFlood = which == "options";
            options.junk = which == "junk";
        } else ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: flood_bench [--flood-seconds N] [--flood-rate N] [--junk-seconds N] "
                         "[--junk-rate N] [--only flood|options|junk] [--peer PATH]\n");
            // A bad command line exits with 2, before the peer is started.
            return 2;
        }
    }
    return Run(options);
}
