// Binding a line per address on one port, choosing a call's line, and following the
// addresses as they change.
#include "port/telephony/sip_lines.h"

#include <algorithm>
#include "port/base/log.h"
#include "port/telephony/local_addresses.h"

namespace korvane::telephony {

namespace {

constexpr int kPortAttempts = 50;
constexpr std::size_t kListedHosts = 4;

bool Has(const std::vector<sockaddr_storage>& list, const sockaddr_storage& address) {
    return std::any_of(list.begin(), list.end(), [&](const sockaddr_storage& a) { return SameHost(a, address); });
}

}  // namespace

std::string LineAnnouncement(const std::string& primaryUri, const std::vector<std::string>& otherHosts) {
    std::string text = primaryUri;
    if (otherHosts.empty()) return text;
    text += " (also on ";
    for (std::size_t i = 0; i < otherHosts.size() && i < kListedHosts; ++i) text += (i ? ", " : "") + otherHosts[i];
    if (otherHosts.size() > kListedHosts) text += " and " + std::to_string(otherHosts.size() - kListedHosts) + " more";
    return text + ")";
}

// Tells the set which of its lines a request came to.
class SipLines::Relay final : public SipLine::Handler {
public:
    explicit Relay(SipLines& lines) : m_lines(lines) {}
    std::weak_ptr<SipLine> line;

private:
    void OnInvite(const sip_msg* msg) override {
        if (std::shared_ptr<SipLine> held = line.lock()) m_lines.m_handler.OnInvite(held, msg);
    }
    void OnSipClosed() override { m_lines.OnLineClosed(); }

    SipLines& m_lines;
};

SipLines::~SipLines() { Close(); }

base::Result<SipLines::Entry> SipLines::Open(const sockaddr_storage& address, std::uint16_t port) {
    Entry entry{std::make_shared<Relay>(*this), nullptr};
    entry.line = std::make_shared<SipLine>(*entry.relay);
    entry.relay->line = entry.line;
    if (auto bound = entry.line->Bind(HostText(address), port, m_user); !bound) return bound.failure();
    return entry;
}

bool SipLines::BindAll(const std::vector<sockaddr_storage>& addresses, std::uint16_t port, bool everywhere) {
    std::vector<Entry> lines;
    std::vector<sockaddr_storage> refused;
    for (const sockaddr_storage& address : addresses) {
        base::Result<Entry> entry = Open(address, port);
        if (!entry) {
            if (lines.empty() || everywhere) return false;
            refused.push_back(address);
            continue;
        }
        if (port == 0) port = entry->line->Port();
        lines.push_back(std::move(*entry));
    }
    m_lines = std::move(lines);
    m_port = port;
    for (const sockaddr_storage& address : refused) Refused(address);
    return true;
}

base::Status SipLines::Bind(const std::string& bindAddress, std::uint16_t port, const std::string& user) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    m_user = user;
    m_restricted = !bindAddress.empty();
    std::vector<sockaddr_storage> addresses;
    if (m_restricted) {
        std::optional<sockaddr_storage> address = NumericAddress(bindAddress);
        std::string text = address ? HostText(*address) : std::string();
        if (!address || text == "0.0.0.0" || text == "::") {
            return base::Fail("bind_address must be a numeric address of this host: \"" + bindAddress + "\"");
        }
        addresses.push_back(*address);
    } else {
        addresses = LocalAddresses();
        if (addresses.empty()) addresses.push_back(*NumericAddress("127.0.0.1"));
    }
    // One port on every address, so that a caller needs to know just one; failing
    // that, the primary's and whichever others have it free too.
    for (bool everywhere : {true, false}) {
        if (!everywhere && m_restricted) break;
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            std::uint16_t tryPort = port == 0 ? 0 : static_cast<std::uint16_t>(port + attempt);
            if (port != 0 && tryPort < port) break;  // wrapped
            if (!BindAll(addresses, tryPort, everywhere)) continue;
            Publish();
            if (!m_restricted) m_watch.Start([this] { Rescan(); });
            return {};
        }
    }
    return base::Fail("no free SIP port from " + std::to_string(port) + " on " + HostText(addresses.front()));
}

void SipLines::Refused(const sockaddr_storage& address) {
    if (Has(m_refused, address)) return;
    m_refused.push_back(address);
    // Taken by another program, or an IPv6 address still being checked for duplicates
    // (a later look retries it).
    base::Log(base::Level::Warning, base::kTelephony, "line: cannot listen on %s port %u; no calls there",
              HostText(address).c_str(), unsigned{m_port});
}

std::string SipLines::Announcement() const {
    if (m_lines.empty()) return {};
    std::vector<std::string> others;
    for (std::size_t i = 1; i < m_lines.size(); ++i) others.push_back(HostText(m_lines[i].line->Address()));
    return LineAnnouncement(m_lines.front().line->Uri(), others);
}

std::shared_ptr<SipLine> SipLines::Primary() const { return m_lines.empty() ? nullptr : m_lines.front().line; }

void SipLines::Publish() {
    if (m_lines.empty()) return;
    std::lock_guard lock(m_mutex);
    m_primaryUri = m_lines.front().line->Uri();
    m_primaryFamily = m_lines.front().line->Address().ss_family;
}

std::string SipLines::PrimaryUri() const {
    std::lock_guard lock(m_mutex);
    return m_primaryUri;
}

int SipLines::PrimaryFamily() const {
    std::lock_guard lock(m_mutex);
    return m_primaryFamily;
}

std::shared_ptr<SipLine> SipLines::For(const sockaddr_storage& destination) const {
    KORVANE_ON_ANY_SERVICE_THREAD();
    if (m_lines.size() <= 1) return m_lines.empty() ? nullptr : m_lines.front().line;
    if (std::optional<sockaddr_storage> source = SourceFor(destination))
        for (const Entry& entry : m_lines)
            if (SameHost(entry.line->Address(), *source)) return entry.line;
    // No route, or it leaves from an address without a line: one of the family that
    // can reach it at least.
    for (const Entry& entry : m_lines)
        if (entry.line->Address().ss_family == destination.ss_family) return entry.line;
    return m_lines.front().line;
}

void SipLines::Rescan() {
    KORVANE_ON_ANY_SERVICE_THREAD();
    if (m_restricted || m_closing) return;
    std::vector<sockaddr_storage> now = LocalAddresses();
    if (now.empty()) return;  // a failed look must not take the lines down
    const std::shared_ptr<SipLine> primary = Primary();
    auto take = [&](std::vector<Entry>& from, const sockaddr_storage& address) -> std::optional<Entry> {
        auto it = std::find_if(from.begin(), from.end(),
                               [&](const Entry& e) { return SameHost(e.line->Address(), address); });
        if (it == from.end()) return std::nullopt;
        Entry entry = std::move(*it);
        from.erase(it);
        return entry;
    };
    std::vector<Entry> next;
    bool changed = false;
    for (const sockaddr_storage& address : now) {
        // An address back before its calls ended gets its old line again: that one
        // still holds the port.
        std::optional<Entry> entry = take(m_lines, address);
        if (!entry && (entry = take(m_dropped, address))) changed = true;
        if (!entry) {
            base::Result<Entry> opened = Open(address, m_port);
            if (!opened) {
                Refused(address);
                continue;
            }
            entry = std::move(*opened);
            changed = true;
        }
        next.push_back(std::move(*entry));
    }
    if (next.empty()) return;  // nothing could be bound: keep what there was
    changed = changed || !m_lines.empty();
    for (Entry& gone : m_lines) m_dropped.push_back(std::move(gone));
    m_lines = std::move(next);
    std::erase_if(m_refused, [&](const sockaddr_storage& a) { return !Has(now, a); });
    Sweep();
    // The same addresses in another order move the primary too (a new default route).
    const bool moved = Primary() != primary;
    if (!changed && !moved) return;
    Publish();
    base::Log(base::Level::Info, base::kTelephony, "line %s", Announcement().c_str());
    if (moved) m_handler.OnPrimaryChanged(Primary());
}

void SipLines::Sweep() {
    KORVANE_ON_ANY_SERVICE_THREAD();
    if (m_closing) return;  // their graceful close is under way
    std::erase_if(m_dropped, [](Entry& entry) {
        if (entry.line.use_count() > 1) return false;
        entry.line->Close();
        return true;
    });
}

void SipLines::SweepSoon() {
    if (!m_dropped.empty() && !m_closing) m_sweep.Start(0, [this] { Sweep(); });
}

void SipLines::CloseGracefully() {
    KORVANE_ON_ANY_SERVICE_THREAD();
    m_watch.Stop();
    m_closing = true;
    std::vector<SipLine*> lines;
    for (std::vector<Entry>* set : {&m_lines, &m_dropped})
        for (Entry& entry : *set) lines.push_back(entry.line.get());
    // Counted first: a line without transactions may finish within sip_close.
    m_open = lines.size();
    if (lines.empty()) m_handler.OnSipClosed();
    for (SipLine* line : lines) line->CloseGracefully();
}

void SipLines::OnLineClosed() {
    if (m_open > 0 && --m_open == 0) m_handler.OnSipClosed();
}

void SipLines::Close() {
    m_watch.Stop();
    if (!m_lines.empty() || !m_dropped.empty()) m_sweep.Cancel();  // else never started: not the service thread
    m_closing = true;
    for (std::vector<Entry>* set : {&m_lines, &m_dropped}) {
        for (Entry& entry : *set) entry.line->Close();
        set->clear();
    }
}

}  // namespace korvane::telephony
