// The process's one telephony service: its start and end, the devices and their default
// terminals, the TAPI objects and which of them hear of each call, and the call map.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/com/com_object.h"
#include "port/media/elements.h"
#include "port/media/media_worker.h"
#include "port/telephony/call_session.h"
#include "port/telephony/objects.h"
#include "port/telephony/registration.h"
#include "port/telephony/service_loop.h"
#include "port/telephony/settings.h"
#include "port/telephony/sip_lines.h"
#include "port/telephony/tapi_core.h"

namespace korvane::telephony {

class CallObject;

// Shared by the process's instance slot and every TAPI object, address and call made
// while it ran: ShutdownInstance stops it and lets the slot go; the last view to go
// deletes it, so that a view the program still holds never reaches freed memory.
class Service final : public std::enable_shared_from_this<Service>, private SipLines::Handler {
public:
    // The running service, starting it on first use; null when it cannot run (or was
    // shut down).
    static std::shared_ptr<Service> Acquire();
    // Ends the calls and the loop, then stops the media worker, in that order.
    static void ShutdownInstance();
    // The clock the next service to start gives its calls.
    static void UseClock(const base::Clock& clock);

    // Reached once the loop has ended (joined by ShutdownInstance, or never started);
    // stops the media worker when that has not happened yet.
    ~Service();

    // Runs the task on the service thread; false when the service is stopping.
    bool Post(std::function<void()> task) { return m_loop.Post(std::move(task)); }

    // Any thread. The one address the program is told of: the primary line's, or with an
    // account its address of record.
    std::string LineUri() const { return m_registration ? m_registration->account().aor : m_lines.PrimaryUri(); }
    int LineFamily() const { return m_lines.PrimaryFamily(); }
    // Fixed once the service runs; any thread.
    const CallContext& Calls() const { return m_context; }
    ComPtr<Terminal> DefaultTerminal(LONG mediaType, TERMINAL_DIRECTION direction) const;

    void AddTapi(const std::shared_ptr<TapiCore>& tapi);

    // A destination that means a user of the account: its Request-URI and the first hop,
    // looked up on the caller's thread. Nullopt for a direct destination.
    struct AccountCall {
        std::string requestUri;
        std::string route;
        sockaddr_storage hop{};  // where the route leads: it picks the line the call goes out on
    };
    std::optional<AccountCall> RouteThroughAccount(std::wstring_view destination) const;

    // Service thread: an outgoing call's INVITE.
    void StartOutgoing(const ComPtr<CallObject>& call);

private:
    Service() = default;

    base::Status Run();
    void ProbeDevices();
    base::Status BindLine();
    // The account's part of the line (service_account.cpp).
    base::Status StartAccount();
    bool IsForUs(const SipLine& line, const sip_msg* msg) const;
    void BeginShutdown();
    // Shutting down: ends the loop once nothing is left waiting for an answer.
    void EndWhenSettled();
    void Teardown();
    // The one timer for every call (service_sweep.cpp): their ring timeouts and media
    // watches, memory handed back once calls stop ending, the descriptors watched.
    void StartSweep();
    void OnSweep();
    void OnCallEnded();

    // SipLines::Handler.
    void OnInvite(const std::shared_ptr<SipLine>& line, const sip_msg* msg) override;
    void OnSipClosed() override;
    void OnPrimaryChanged(const std::shared_ptr<SipLine>& primary) override;  // service_account.cpp

    Settings m_settings;
    media::MediaAbilities m_abilities;  // what the installed GStreamer can carry; set before the line is up
    ComPtr<Terminal> m_microphone;
    ComPtr<Terminal> m_speaker;
    ComPtr<Terminal> m_camera;  // the camera, or the test pattern standing in

    // Destroyed in reverse: the calls, then the media worker their sessions ran on, then
    // the lines and the loop.
    ServiceLoop m_loop;
    SipLines m_lines{*this};
    std::unique_ptr<AccountRegistration> m_registration;  // with an account; set before the service is handed out
    std::unique_ptr<media::MediaWorker> m_media;
    CallContext m_context;

    // Service thread only (emptied by Teardown).
    std::map<CallSession*, std::shared_ptr<CallSession>> m_calls;
    bool m_shuttingDown = false;
    bool m_unregistering = false;  // shutting down: the un-REGISTER has no final answer yet
    bool m_linesClosing = false;   // shutting down: the lines wait for their transactions
    libre::Timer m_sweep;
    std::int64_t m_lastEndNs = 0;
    std::int64_t m_lastTrimNs = 0;
    bool m_trimDue = false;      // a call ended since memory was last handed back
    bool m_lateTrimDue = false;  // and once more, later

    std::mutex m_tapiMutex;
    std::vector<std::weak_ptr<TapiCore>> m_tapis;
};

}  // namespace korvane::telephony
