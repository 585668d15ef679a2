// Drives the real telephony service through the contract from the test thread, as the
// program's listener and dialer do, and records what reaches the sinks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tapi.h"
#include "tests/support/tapi_line.h"

namespace korvane::telephony::testing {

struct RecordedEvent {
    TAPI_EVENT type;
    ITBasicCallControl* call = nullptr;  // identity only; the event below keeps it alive
    CALL_STATE state = CS_IDLE;
    CALL_STATE_EVENT_CAUSE cause = CEC_NONE;
    CALL_NOTIFICATION_EVENT notification = CNE_OWNER;
    CALL_PRIVILEGE privilege = CP_OWNER;
    CALL_MEDIA_EVENT media = CME_NEW_STREAM;
    TERMINAL_DIRECTION streamDirection = TD_CAPTURE;
    LONG streamMedia = 0;
    IDispatch* event = nullptr;  // one reference
};

class RecordingSink final : public ITTAPIEventNotification {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    // Deliveries may still be under way when a test lets go: the last reference ends it.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Event(TAPI_EVENT type, IDispatch* event) override;

    // Waits until pred holds over the events so far; false on timeout.
    bool WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForState(ITBasicCallControl* call, CALL_STATE state,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<RecordedEvent> Events();
    // The first call notified to this sink, with a reference for the caller.
    ITBasicCallControl* WaitForNewCall(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    ~RecordingSink();
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

// A TAPI object with its sink, as the listener or dialer sets one up.
class Client {
public:
    Client();
    ~Client();
    void Listen(bool owner = true, bool monitor = true);
    ITBasicCallControl* Call(const wchar_t* destination, HRESULT* hr = nullptr, LONG mediaTypes = TAPIMEDIATYPE_AUDIO);

    RecordingSink& sink = *new RecordingSink;
    test_support::TapiLine line{sink, TE_CALLNOTIFICATION | TE_CALLSTATE | TE_CALLMEDIA};
    // The line's, for short.
    ITTAPI* const tapi = line.Tapi();
    ITAddress* const address = line.Address();
};

// Gives the service a setting through its environment override; for an initialiser at
// namespace scope, since the service reads its settings once, when it starts.
bool PresetForTheService(const char* name, int value);

// Gives the service a clock that stands still until PassTime moves it, so that a ring or
// media timeout passes without waiting for it; for an initialiser at namespace scope, as
// above, since the service takes its clock when it starts.
bool StopTheServiceClock();

// Moves the service's clock on and returns once a whole sweep of its calls has run at the
// new time. Only the sweep reads the clock unprompted; a call reads it for something the
// test did before the test hears the outcome. So, with nothing of the test's under way,
// the second read after the move is the sweep after the one that saw it.
void PassTime(std::chrono::milliseconds by);

// Passes time a second at a time until the call has disconnected, at most `limit`: how
// much passed, or nullopt with the call still up.
std::optional<std::chrono::seconds> PassTimeUntilDisconnected(RecordingSink& sink, ITBasicCallControl* call,
                                                              std::chrono::seconds limit);

// The line's own destination text: the service can call itself.
std::wstring OwnLine();

// Whether the dialer selects the call's terminals before it connects.
enum class Terminals { None, AsTheProgram };

// A call from the dialer to destination, connecting: one reference, or null with a
// failure recorded.
ITBasicCallControl* Dial(Client& dialer, const std::wstring& destination, LONG mediaTypes = TAPIMEDIATYPE_AUDIO,
                         Terminals terminals = Terminals::None);

// One call between two clients of this process, each side with one reference.
struct CallSides {
    ITBasicCallControl* out = nullptr;  // the dialer's
    ITBasicCallControl* in = nullptr;   // the listener's
};

// The first call offered to the listener, once it is offering: one reference, or null
// with a failure recorded.
ITBasicCallControl* WaitUntilOffered(Client& listener);

// Dials destination (the line itself, or a form of its address) from the dialer and
// waits until the listener is offered the call. Failures are recorded, and `in` is
// null unless the call was offered.
CallSides DialUntilOffered(Client& dialer, Client& listener, const std::wstring& destination,
                           LONG mediaTypes = TAPIMEDIATYPE_AUDIO, Terminals terminals = Terminals::None);

// Ends the call normally from `call`'s side and waits until the listener has its own
// side of it (`call` itself, or `heard` when the dialer ends it) disconnected. Lets go
// of both.
void HangUp(ITBasicCallControl* call, Client& listener, ITBasicCallControl* heard = nullptr);

// Turns away every call offered to the listener so far, as the program's dispatcher
// turns away the calls it cannot take.
void RejectOffered(Client& listener);

// The call's state now, as the call itself tells it.
CALL_STATE StateOf(ITBasicCallControl* call);

// The states reported for one call, in order.
std::vector<CALL_STATE> StatesOf(const std::vector<RecordedEvent>& events, ITBasicCallControl* call);

// The cause reported with the call's first change to that state; -1 when there was none.
CALL_STATE_EVENT_CAUSE CauseOf(const std::vector<RecordedEvent>& events, ITBasicCallControl* call,
                               CALL_STATE state = CS_DISCONNECTED);

// Selects terminals on each stream as the program does (tests/support's
// SelectProgramTerminals: the default static terminal, a new video window on a video
// render stream, and a preview window beside the camera), each failure recorded.
void SelectTerminals(ITAddress* address, ITBasicCallControl* call);

// One stream of a call and what is selected on it, for comparing stream sets.
struct StreamSet {
    LONG media;
    TERMINAL_DIRECTION direction;
    std::vector<TERMINAL_DIRECTION> terminals;  // directions, in selection order
    int windows = 0;                             // how many of them are video windows
    bool operator==(const StreamSet&) const = default;
};
std::vector<StreamSet> StreamsOf(ITBasicCallControl* call);

// The first terminal on the call's stream of that media and direction, with a reference
// for the caller; null if there is none.
ITTerminal* TerminalOn(ITBasicCallControl* call, LONG media, TERMINAL_DIRECTION streamDirection,
                       TERMINAL_DIRECTION terminalDirection);

// Whether a media event of that kind reached the sink for the call's stream.
bool HasMedia(const std::vector<RecordedEvent>& events, ITBasicCallControl* call, CALL_MEDIA_EVENT media,
              LONG mediaType, TERMINAL_DIRECTION direction);

}  // namespace korvane::telephony::testing
