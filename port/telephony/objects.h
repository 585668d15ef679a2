// The simple objects of the service: terminals, streams, enumerators and the immutable
// event snapshots.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "port/com/com_object.h"
#include "port/media/video/video_window_terminal.h"
#include "tapi.h"

namespace korvane::telephony {

using com::ComObject;
using com::ComPtr;

// Only Terminal objects carry a kind; a video window is a separate class, so code that handles a
// stream's terminals must not assume that each one has it.
enum class TerminalKind { Device, Test };

// Its fields are const and set by the constructor, so they can be read from several threads
// without a lock.
class Terminal final : public ComObject<Terminal, ITTerminal> {
public:
    static ComPtr<Terminal> Create(LONG mediaType, TERMINAL_DIRECTION direction, TerminalKind kind,
                                   std::wstring name);
    void* Interface(REFIID riid);

    HRESULT get_Direction(TERMINAL_DIRECTION* pDirection) override;
    HRESULT get_MediaType(LONG* plMediaType) override;
    HRESULT get_Name(BSTR* ppName) override;

    LONG MediaType() const { return m_mediaType; }
    TERMINAL_DIRECTION Direction() const { return m_direction; }
    TerminalKind Kind() const { return m_kind; }

private:
    Terminal(LONG mediaType, TERMINAL_DIRECTION direction, TerminalKind kind, std::wstring name)
        : m_mediaType(mediaType), m_direction(direction), m_kind(kind), m_name(std::move(name)) {}
    ~Terminal() = default;
    // Constructor and destructor are private, so outside code can neither put a Terminal on the
    // stack nor delete one; the friendship gives the base class the access it needs to do so.
    friend class ComObject<Terminal, ITTerminal>;

    const LONG m_mediaType;
    const TERMINAL_DIRECTION m_direction;
    const TerminalKind m_kind;
    const std::wstring m_name;
};

// The media type and direction are fixed at creation, while the list of terminals can change and
// has a mutex. The flag `active` lies outside that protection and relies on being used on one
// thread.
class Stream final : public ComObject<Stream, ITStream> {
public:
    static ComPtr<Stream> Create(LONG mediaType, TERMINAL_DIRECTION direction);
    void* Interface(REFIID riid);

    HRESULT get_MediaType(LONG* plMediaType) override;
    HRESULT get_Direction(TERMINAL_DIRECTION* pTD) override;
    HRESULT SelectTerminal(ITTerminal* pTerminal) override;
    HRESULT EnumerateTerminals(IEnumTerminal** ppEnumTerminal) override;

    LONG MediaType() const { return m_mediaType; }
    TERMINAL_DIRECTION Direction() const { return m_direction; }
    // The device or test terminal that carries the stream's media (the first of its
    // direction), if any.
    ComPtr<Terminal> MediaTerminal() const;
    // The first video window selected on the stream: the picture on a render stream,
    // the preview on a capture stream.
    ComPtr<media::video::VideoWindowTerminal> VideoWindow() const;

    // Set on the service thread; tells whether ACTIVE was reported and not yet undone.
    bool active = false;

private:
    Stream(LONG mediaType, TERMINAL_DIRECTION direction) : m_mediaType(mediaType), m_direction(direction) {}
    // The last reference to a video window takes its widget down on the UI thread.
    ~Stream() = default;
    friend class ComObject<Stream, ITStream>;

    const LONG m_mediaType;
    const TERMINAL_DIRECTION m_direction;
    // Mutable so that const lookups such as MediaTerminal can lock it too.
    mutable std::mutex m_mutex;
    // Held by interface because a Terminal and a video window can both be selected here. The order
    // matters, since both lookups above return the first match.
    std::vector<ComPtr<ITTerminal>> m_terminals;  // in the order selected
};

// A snapshot collection. Next hands out one reference per item.
template <class Enum, class Item, const IID& kIid>
class Enumerator final : public ComObject<Enumerator<Enum, Item, kIid>, Enum> {
public:
    // One reference for the caller.
    static Enum* Create(std::vector<ComPtr<Item>> items) {
        auto* e = new Enumerator();
        // Filled before the pointer is handed out, so no other thread can see the object yet and
        // no lock is needed.
        e->m_items = std::move(items);
        return e;
    }
    void* Interface(REFIID riid) { return riid == kIid ? static_cast<Enum*>(this) : nullptr; }

    // With three items, Next(2) gives two and S_OK, the following Next(2) gives one and S_FALSE,
    // and a third gives none and S_FALSE. Asking for zero items gives S_OK even at the end.
    HRESULT Next(ULONG celt, Item** items, ULONG* fetched) override {
        // Without `fetched` the result code alone must tell how many items came, which works only
        // for a request of one. A refused call leaves the position and the outputs untouched.
        if (items == nullptr || (fetched == nullptr && celt != 1)) return E_POINTER;
        ULONG n = 0;
        // Reading an item and advancing form one step, so two threads sharing the enumerator never
        // receive the same position.
        std::lock_guard lock(m_mutex);
        while (n < celt && m_next < m_items.size()) com::CopyOut(m_items[m_next++], &items[n++]);
        // On a short read the slots from `n` on are not written, so the caller may use only the
        // first `n`.
        if (fetched != nullptr) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }

private:
    Enumerator() = default;
    ~Enumerator() = default;
    friend class ComObject<Enumerator<Enum, Item, kIid>, Enum>;

    std::mutex m_mutex;
    // Each item is kept alive by a reference of its own, even if the list it was copied from drops
    // it.
    std::vector<ComPtr<Item>> m_items;
    // Index of the next item to hand out; it only moves forward and stops at the size of m_items.
    size_t m_next = 0;
};

using TerminalEnumerator = Enumerator<IEnumTerminal, ITTerminal, IID_IEnumTerminal>;
using StreamEnumerator = Enumerator<IEnumStream, ITStream, IID_IEnumStream>;
using AddressEnumerator = Enumerator<IEnumAddress, ITAddress, IID_IEnumAddress>;

class CallNotificationEvent final : public ComObject<CallNotificationEvent, ITCallNotificationEvent> {
public:
    // Takes its own reference to the call.
    static ComPtr<CallNotificationEvent> Create(ITCallInfo* call, CALL_NOTIFICATION_EVENT event);
    void* Interface(REFIID riid);
    HRESULT get_Call(ITCallInfo** ppCall) override;
    HRESULT get_Event(CALL_NOTIFICATION_EVENT* pEvent) override;

private:
    CallNotificationEvent(ITCallInfo* call, CALL_NOTIFICATION_EVENT event) : m_call(ComPtr<ITCallInfo>::Share(call)), m_event(event) {}
    ~CallNotificationEvent() = default;
    friend class ComObject<CallNotificationEvent, ITCallNotificationEvent>;
    // If the event is the last holder, releasing it also releases the call, on whichever thread
    // that happens.
    const ComPtr<ITCallInfo> m_call;
    const CALL_NOTIFICATION_EVENT m_event;
};

// State and cause are stored as given at creation, so a listener that reads them late still sees
// the transition reported, not the call's current state.
class CallStateEvent final : public ComObject<CallStateEvent, ITCallStateEvent> {
public:
    static ComPtr<CallStateEvent> Create(ITCallInfo* call, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause);
    void* Interface(REFIID riid);
    HRESULT get_Call(ITCallInfo** ppCallInfo) override;
    HRESULT get_State(CALL_STATE* pState) override;
    HRESULT get_Cause(CALL_STATE_EVENT_CAUSE* pCause) override;

private:
    CallStateEvent(ITCallInfo* call, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause)
        : m_call(ComPtr<ITCallInfo>::Share(call)), m_state(state), m_cause(cause) {}
    ~CallStateEvent() = default;
    friend class ComObject<CallStateEvent, ITCallStateEvent>;
    const ComPtr<ITCallInfo> m_call;
    const CALL_STATE m_state;
    const CALL_STATE_EVENT_CAUSE m_cause;
};

class CallMediaEvent final : public ComObject<CallMediaEvent, ITCallMediaEvent> {
public:
    static ComPtr<CallMediaEvent> Create(ITCallInfo* call, ITStream* stream, CALL_MEDIA_EVENT event);
    void* Interface(REFIID riid);
    HRESULT get_Event(CALL_MEDIA_EVENT* pEvent) override;
    HRESULT get_Stream(ITStream** ppStream) override;
    HRESULT get_Call(ITCallInfo** ppCallInfo) override;

private:
    CallMediaEvent(ITCallInfo* call, ITStream* stream, CALL_MEDIA_EVENT event)
        : m_call(ComPtr<ITCallInfo>::Share(call)), m_stream(ComPtr<ITStream>::Share(stream)), m_event(event) {}
    ~CallMediaEvent() = default;
    friend class ComObject<CallMediaEvent, ITCallMediaEvent>;
    const ComPtr<ITCallInfo> m_call;
    // Keeping the event keeps the stream, and through its list of terminals also the video windows
    // selected on it.
    const ComPtr<ITStream> m_stream;
    const CALL_MEDIA_EVENT m_event;
};

}  // namespace korvane::telephony
