// Terminals, streams and the event snapshots.
#include "port/telephony/objects.h"

namespace korvane::telephony {

ComPtr<Terminal> Terminal::Create(LONG mediaType, TERMINAL_DIRECTION direction, TerminalKind kind,
                                  std::wstring name) {
    return ComPtr<Terminal>::Adopt(new Terminal(mediaType, direction, kind, std::move(name)));
}

// The cast matters because the result is a void pointer: it has to point at the ITTerminal part of
// the object, not at the object's start. Any other interface id gives null here.
void* Terminal::Interface(REFIID riid) { return riid == IID_ITTerminal ? static_cast<ITTerminal*>(this) : nullptr; }

HRESULT Terminal::get_Direction(TERMINAL_DIRECTION* p) { return com::WriteOut(p, m_direction); }

HRESULT Terminal::get_MediaType(LONG* p) { return com::WriteOut(p, m_mediaType); }

// By COM's rule for returned strings, the caller owns the BSTR and frees it.
HRESULT Terminal::get_Name(BSTR* p) { return com::CopyOutString(m_name, p); }

ComPtr<Stream> Stream::Create(LONG mediaType, TERMINAL_DIRECTION direction) {
    return ComPtr<Stream>::Adopt(new Stream(mediaType, direction));
}

void* Stream::Interface(REFIID riid) { return riid == IID_ITStream ? static_cast<ITStream*>(this) : nullptr; }

HRESULT Stream::get_MediaType(LONG* p) { return com::WriteOut(p, m_mediaType); }

HRESULT Stream::get_Direction(TERMINAL_DIRECTION* p) { return com::WriteOut(p, m_direction); }

// A window is checked for media type only, since it may sit on either the render or the capture
// stream; a Terminal must match the stream in both media type and direction. Nothing is added
// until these checks pass.
HRESULT Stream::SelectTerminal(ITTerminal* pTerminal) {
    if (pTerminal == nullptr) return E_POINTER;
    // Only the service's own terminals and its video windows carry media here.
    if (auto* window = media::video::AsVideoWindowTerminal(pTerminal)) {
        // A video window renders: the far end's picture on the render stream, the
        // preview beside the capture terminal on the capture stream.
        if (m_mediaType != TAPIMEDIATYPE_VIDEO) return E_INVALIDARG;
        // From here on both kinds are held as ITTerminal pointers taken from the concrete object,
        // so the search for duplicates compares like with like.
        pTerminal = window;
    } else {
        // The cast gives null for an ITTerminal implemented by some other class, which is then
        // refused. So is an audio render terminal offered to an audio capture stream.
        auto* terminal = dynamic_cast<Terminal*>(pTerminal);
        if (terminal == nullptr || terminal->MediaType() != m_mediaType || terminal->Direction() != m_direction)
            return E_INVALIDARG;
        pTerminal = terminal;
    }
    // One lock covers both the search and the insertion, so two threads selecting the same
    // terminal cannot both add it.
    std::lock_guard lock(m_mutex);
    // S_FALSE is still a success code: SUCCEEDED() holds, and a caller that needs to know whether
    // the list grew must compare with S_OK.
    for (const ComPtr<ITTerminal>& t : m_terminals)
        if (t.get() == pTerminal) return S_FALSE;  // already selected
    m_terminals.push_back(ComPtr<ITTerminal>::Share(pTerminal));
    return S_OK;
}

HRESULT Stream::EnumerateTerminals(IEnumTerminal** pp) {
    if (pp == nullptr) return E_POINTER;
    // Held while the enumerator is made, so no selection can change the list during that step.
    std::lock_guard lock(m_mutex);
    *pp = TerminalEnumerator::Create(m_terminals);
    return S_OK;
}

// Gives the first match in the order of selection, so a second Terminal selected on the stream is
// not the one returned. The result is empty when there is none. The reference is taken under the
// lock, before the list can change.
ComPtr<Terminal> Stream::MediaTerminal() const {
    std::lock_guard lock(m_mutex);
    for (const ComPtr<ITTerminal>& t : m_terminals)
        if (auto* terminal = dynamic_cast<Terminal*>(t.get()); terminal != nullptr && terminal->Direction() == m_direction)
            return ComPtr<Terminal>::Share(terminal);
    return {};
}

// Finds the window among the same terminals: the far end's picture on a render stream, the preview
// on a capture stream. The first one selected wins, and the result is empty without one.
ComPtr<media::video::VideoWindowTerminal> Stream::VideoWindow() const {
    std::lock_guard lock(m_mutex);
    for (const ComPtr<ITTerminal>& t : m_terminals)
        if (auto* window = media::video::AsVideoWindowTerminal(t.get()))
            return ComPtr<media::video::VideoWindowTerminal>::Share(window);
    return {};
}

// The event keeps the call and the value it was created with, so a program that reads it late
// still sees what was reported then.
ComPtr<CallNotificationEvent> CallNotificationEvent::Create(ITCallInfo* call, CALL_NOTIFICATION_EVENT event) {
    return ComPtr<CallNotificationEvent>::Adopt(new CallNotificationEvent(call, event));
}

// IDispatch is answered with the same pointer because ITCallNotificationEvent derives from it; the
// other event classes below do likewise.
void* CallNotificationEvent::Interface(REFIID riid) {
    if (riid == IID_ITCallNotificationEvent || riid == IID_IDispatch) return static_cast<ITCallNotificationEvent*>(this);
    return nullptr;
}

HRESULT CallNotificationEvent::get_Call(ITCallInfo** pp) { return com::CopyOut(m_call, pp); }

HRESULT CallNotificationEvent::get_Event(CALL_NOTIFICATION_EVENT* p) { return com::WriteOut(p, m_event); }

// State and cause are stored together at creation, so the pair stays consistent even if the call
// has moved on when the program reads it.
ComPtr<CallStateEvent> CallStateEvent::Create(ITCallInfo* call, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause) {
    return ComPtr<CallStateEvent>::Adopt(new CallStateEvent(call, state, cause));
}

void* CallStateEvent::Interface(REFIID riid) {
    if (riid == IID_ITCallStateEvent || riid == IID_IDispatch) return static_cast<ITCallStateEvent*>(this);
    return nullptr;
}

HRESULT CallStateEvent::get_Call(ITCallInfo** pp) { return com::CopyOut(m_call, pp); }

HRESULT CallStateEvent::get_State(CALL_STATE* p) { return com::WriteOut(p, m_state); }

HRESULT CallStateEvent::get_Cause(CALL_STATE_EVENT_CAUSE* p) { return com::WriteOut(p, m_cause); }

ComPtr<CallMediaEvent> CallMediaEvent::Create(ITCallInfo* call, ITStream* stream, CALL_MEDIA_EVENT event) {
    return ComPtr<CallMediaEvent>::Adopt(new CallMediaEvent(call, stream, event));
}

void* CallMediaEvent::Interface(REFIID riid) {
    if (riid == IID_ITCallMediaEvent || riid == IID_IDispatch) return static_cast<ITCallMediaEvent*>(this);
    return nullptr;
}

HRESULT CallMediaEvent::get_Event(CALL_MEDIA_EVENT* p) { return com::WriteOut(p, m_event); }

// As COM requires of returned interfaces, the caller releases the stream it gets here.
HRESULT CallMediaEvent::get_Stream(ITStream** pp) { return com::CopyOut(m_stream, pp); }

HRESULT CallMediaEvent::get_Call(ITCallInfo** pp) { return com::CopyOut(m_call, pp); }

}  // namespace korvane::telephony
