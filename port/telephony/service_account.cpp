// The service's account: the registration beside the line, which requests are ours,
// and calls routed through the account's first hop.
#include <arpa/inet.h>

#include "port/base/log.h"
#include "port/telephony/telephony_service.h"

namespace korvane::telephony {

base::Status Service::StartAccount() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    base::Result<Account> account = MakeAccount(m_settings);
    if (!account) return account.failure();
    // Direct callers can still use the contact; the address of record follows once registered.
    base::Log(base::Level::Info, base::kTelephony, "contact %s", m_lines.Announcement().c_str());
    // Registered from the primary line: the address a default route leaves from.
    m_registration = std::make_unique<AccountRegistration>(m_loop, m_lines.Primary(), std::move(*account), m_settings.user,
                                                    [this] {
                                                        base::Log(base::Level::Info, base::kTelephony, "line %s",
                                                                  m_registration->account().aor.c_str());
                                                    });
    m_context.account = m_registration.get();
    m_registration->Start();
    return {};
}

void Service::OnPrimaryChanged(const std::shared_ptr<SipLine>& primary) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (!m_registration || m_shuttingDown) return;
    m_registration->MoveTo(primary);
    m_lines.SweepSoon();  // the old line may be free now
}

bool Service::IsForUs(const SipLine& on, const sip_msg* msg) const {
    if (!m_registration) return true;  // without an account, as before: any Request-URI
    const std::string_view user(msg->uri.user.p, msg->uri.user.l);
    const std::string_view host(msg->uri.host.p, msg->uri.host.l);
    char address[INET6_ADDRSTRLEN] = "";
    sa line = libre::FromStorage(on.Address());
    sa_ntop(&line, address, sizeof address);
    return IsOurRequestUri(m_registration->account(), m_settings.user, address, user, host);
}

std::optional<Service::AccountCall> Service::RouteThroughAccount(std::wstring_view destination) const {
    if (!m_registration) return std::nullopt;
    const Account& account = m_registration->account();
    std::optional<std::string> uri = AccountRequestUri(account, destination);
    if (!uri) return std::nullopt;
    AccountCall call{*uri, {}, {}};
    base::Result<sockaddr_storage> hop = ResolveSipServer(account.FirstHop(), account.transport, LineFamily());
    if (!hop) {
        base::Log(base::Level::Warning, base::kTelephony, "account %s: %s", account.aor.c_str(), hop.error().c_str());
        return call;  // no route: the caller refuses the destination
    }
    call.route = ServerRoute(*hop, account.transport);
    call.hop = *hop;
    return call;
}

}  // namespace korvane::telephony
