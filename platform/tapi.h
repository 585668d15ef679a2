// The telephony object model: the TAPI object, addresses, calls, streams, terminals,
// enumerators, event objects and the event notification interface, with their values.
#pragma once

#include "com.h"

// Each value is a single bit, so they can be joined into the mask for put_EventFilter:
// notifications, call states and media together are 0x4 | 0x8 | 0x10 = 0x1C.
// ITTAPIEventNotification::Event gets one value of this type per call.
enum TAPI_EVENT : LONG {
    TE_TAPIOBJECT = 0x1,
    TE_ADDRESS = 0x2,
    TE_CALLNOTIFICATION = 0x4,
    TE_CALLSTATE = 0x8,
    TE_CALLMEDIA = 0x10,
};

// CS_IDLE is zero, so a zeroed variable reads as idle; check the HRESULT of the getter before
// believing the state.
enum CALL_STATE : LONG {
    CS_IDLE = 0,
    CS_INPROGRESS = 1,
    CS_CONNECTED = 2,
    CS_DISCONNECTED = 3,
    CS_OFFERING = 4,
    CS_HOLD = 5,
    CS_QUEUED = 6,
};

// Numbered separately from DISCONNECT_CODE: a rejection is 6 here but 2 there, and 2 here means
// busy. Never cast one to the other.
enum CALL_STATE_EVENT_CAUSE : LONG {
    CEC_NONE = 0,
    CEC_DISCONNECT_NORMAL = 1,
    CEC_DISCONNECT_BUSY = 2,
    CEC_DISCONNECT_BADADDRESS = 3,
    CEC_DISCONNECT_NOANSWER = 4,
    CEC_DISCONNECT_CANCELLED = 5,
    CEC_DISCONNECT_REJECTED = 6,
    CEC_DISCONNECT_FAILED = 7,
};

// Zero is a real event, CME_NEW_STREAM, not an absence of one, so a variable left at zero after a
// failed get_Event would look like a new stream.
enum CALL_MEDIA_EVENT : LONG {
    CME_NEW_STREAM = 0,
    CME_STREAM_FAIL = 1,
    CME_TERMINAL_FAIL = 2,
    CME_STREAM_NOT_USED = 3,
    CME_STREAM_ACTIVE = 4,
    CME_STREAM_INACTIVE = 5,
};

enum CALL_PRIVILEGE : LONG {
    CP_OWNER = 0,
    CP_MONITOR = 1,
};

// The values match CALL_PRIVILEGE, but this tells what a notification was raised for, while the
// privilege is asked of the call itself through ITCallInfo.
enum CALL_NOTIFICATION_EVENT : LONG {
    CNE_OWNER = 0,
    CNE_MONITOR = 1,
};

// Seen from this machine: capture is media taken in locally and sent, render is media received and
// played or shown.
enum TERMINAL_DIRECTION : LONG {
    TD_CAPTURE = 0,
    TD_RENDER = 1,
};

enum DISCONNECT_CODE : LONG {
    DC_NORMAL = 0,
    DC_NOANSWER = 1,
    DC_REJECTED = 2,
};

// Selects what get_AddressCapability reports. For AC_ADDRESSTYPES the answer is a mask of the
// LINEADDRESSTYPE bits below.
enum ADDRESS_CAPABILITY : LONG {
    AC_ADDRESSTYPES = 0,
};

// Single bits, so a capability mask of 0x11 means phone numbers and IP addresses. Test with &, not
// ==; CreateCall takes the one type that describes its destination string.
constexpr LONG LINEADDRESSTYPE_PHONENUMBER = 0x1;
constexpr LONG LINEADDRESSTYPE_SDP = 0x2;
constexpr LONG LINEADDRESSTYPE_EMAILNAME = 0x4;
constexpr LONG LINEADDRESSTYPE_DOMAINNAME = 0x8;
constexpr LONG LINEADDRESSTYPE_IPADDRESS = 0x10;

// Also bits: a call with both audio and video has media types 0x8 | 0x8000 = 0x8008. A stream or
// terminal reports one of them.
constexpr LONG TAPIMEDIATYPE_AUDIO = 0x8;
constexpr LONG TAPIMEDIATYPE_VIDEO = 0x8000;

inline constexpr CLSID CLSID_TAPI = {0x21D6D48E, 0xA88B, 0x11D0, {0x83, 0xDD, 0x00, 0xAA, 0x00, 0x3C, 0xCA, 0xBD}};
// CreateTerminal takes the terminal class as a BSTR, so this id has to be turned into text first.
// StringFromIID accepts it, since IID and CLSID are both GUID.
inline constexpr CLSID CLSID_VideoWindowTerm = {0xF7438990, 0xD6EB, 0x11D0, {0x82, 0xA6, 0x00, 0xAA, 0x00, 0xB5, 0xCA, 0x1B}};

inline constexpr IID IID_ITTAPI = {0x6F09A2E8, 0xB226, 0x404D, {0x83, 0xB4, 0x93, 0xC4, 0xF0, 0x92, 0xD2, 0x64}};
inline constexpr IID IID_ITAddress = {0x124598C1, 0xD03C, 0x4080, {0xB5, 0xDA, 0x7A, 0x36, 0xB9, 0xD7, 0xCB, 0x81}};
inline constexpr IID IID_ITAddressCapabilities = {0x5E23FB2D, 0xAD83, 0x4373, {0x90, 0x6D, 0x65, 0xF5, 0x21, 0x35, 0x22, 0xA9}};
inline constexpr IID IID_ITMediaSupport = {0xE5FC549A, 0xD6E8, 0x4815, {0xA6, 0x7F, 0x7F, 0x16, 0xE1, 0x50, 0x05, 0x25}};
inline constexpr IID IID_ITTerminalSupport = {0xB193199C, 0x4AAE, 0x488D, {0x86, 0x5E, 0xD2, 0x7C, 0xE4, 0x92, 0x7A, 0x92}};
inline constexpr IID IID_ITBasicCallControl = {0xB9C480AE, 0x7050, 0x45B2, {0xB6, 0x8F, 0xF9, 0xB1, 0x3A, 0x5C, 0x7B, 0x5B}};
inline constexpr IID IID_ITCallInfo = {0xFECE58B0, 0x1BB5, 0x44B2, {0xB1, 0x50, 0xE2, 0xAC, 0x17, 0x83, 0x8B, 0x82}};
inline constexpr IID IID_ITStreamControl = {0x7AD2738D, 0xCAE3, 0x4414, {0xB4, 0x3C, 0x09, 0xD3, 0x10, 0x5A, 0xAA, 0xA3}};
inline constexpr IID IID_ITStream = {0x7BA3868A, 0x3462, 0x47E6, {0xB0, 0x86, 0x79, 0x51, 0x10, 0xE1, 0xF4, 0x94}};
inline constexpr IID IID_ITTerminal = {0xC7CBC702, 0xE67A, 0x4550, {0x8C, 0xF1, 0xA0, 0x6C, 0xB0, 0x2D, 0x54, 0x93}};
inline constexpr IID IID_IEnumAddress = {0xA5379C46, 0x05C4, 0x48B4, {0xAC, 0x44, 0xEF, 0xC8, 0x23, 0xD7, 0x5A, 0xE9}};
inline constexpr IID IID_IEnumStream = {0xB7D8C23E, 0x15D0, 0x49FC, {0xB8, 0xE7, 0xBA, 0x6C, 0x49, 0xDC, 0xBA, 0x20}};
inline constexpr IID IID_IEnumTerminal = {0x29356791, 0x3719, 0x492E, {0xA5, 0xCD, 0xF5, 0xE8, 0x1B, 0x19, 0x00, 0x23}};
inline constexpr IID IID_ITCallNotificationEvent = {0x90BB1169, 0x8D50, 0x480D, {0xB2, 0x62, 0xBB, 0x00, 0x33, 0xA7, 0xB4, 0x75}};
inline constexpr IID IID_ITCallStateEvent = {0x94B98AD0, 0x8C46, 0x43A1, {0xB7, 0x69, 0xA9, 0xB6, 0x34, 0x72, 0x6C, 0xE0}};
inline constexpr IID IID_ITCallMediaEvent = {0x69754633, 0x218E, 0x4A4A, {0xA2, 0x86, 0xD2, 0x8E, 0x1A, 0xB7, 0x15, 0x12}};
inline constexpr IID IID_ITTAPIEventNotification = {0xF1F7FC83, 0x6106, 0x425B, {0xBC, 0x42, 0x49, 0x6D, 0xDD, 0x7E, 0x26, 0xF9}};

struct ITAddress;
struct ITBasicCallControl;
struct ITCallInfo;
struct ITStream;
struct ITTerminal;

// Next(count, items, fetched): S_OK when all asked for were handed out (one reference each),
// S_FALSE when the collection ran out first. fetched may be null only when count is 1.
template <class T>
struct IEnumOf : IUnknown {
    // S_FALSE passes SUCCEEDED, so a loop that asks for one item at a time must run while the
    // result is S_OK or it will not end. Asking for 4 when 3 remain gives S_FALSE with 3 in
    // pceltFetched, and only those 3 are to be released.
    virtual HRESULT Next(ULONG celt, T** ppElements, ULONG* pceltFetched) = 0;

protected:
    ~IEnumOf() = default;
};

// A type of its own rather than an alias, to go with its own interface id, IID_IEnumAddress.
struct IEnumAddress : IEnumOf<ITAddress> {
protected:
    ~IEnumAddress() = default;
};
struct IEnumStream : IEnumOf<ITStream> {
protected:
    ~IEnumStream() = default;
};
struct IEnumTerminal : IEnumOf<ITTerminal> {
protected:
    ~IEnumTerminal() = default;
};

struct ITTAPI : IUnknown {
    // In TAPI this comes before the other methods, and Shutdown comes before the last Release of
    // an object that was initialized.
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Shutdown() = 0;
    virtual HRESULT EnumerateAddresses(IEnumAddress** ppEnumAddress) = 0;
    // The two flags are VARIANT_BOOL, so pass VARIANT_TRUE, not TRUE. lMediaTypes is a mask of
    // TAPIMEDIATYPE bits, and plRegister receives the number that identifies this registration.
    virtual HRESULT RegisterCallNotifications(ITAddress* pAddress, VARIANT_BOOL fMonitor,
                                              VARIANT_BOOL fOwner, LONG lMediaTypes,
                                              LONG lCallbackInstance, LONG* plRegister) = 0;
    virtual HRESULT put_EventFilter(LONG lFilterMask) = 0;

protected:
    ~ITTAPI() = default;
};

struct ITAddress : IUnknown {
    // The caller owns the returned string and frees it with SysFreeString; the same holds for
    // ITTerminal::get_Name.
    virtual HRESULT get_AddressName(BSTR* ppName) = 0;
    // Only creates the call; dialling waits for ITBasicCallControl::Connect. That gap is where
    // terminals are selected on the call's streams.
    virtual HRESULT CreateCall(BSTR pDestAddress, LONG lAddressType, LONG lMediaTypes,
                               ITBasicCallControl** ppCall) = 0;

protected:
    ~ITAddress() = default;
};

struct ITAddressCapabilities : IUnknown {
    virtual HRESULT get_AddressCapability(ADDRESS_CAPABILITY AddressCap, LONG* plCapability) = 0;

protected:
    ~ITAddressCapabilities() = default;
};

struct ITMediaSupport : IUnknown {
    // The HRESULT tells only whether the question could be answered; the answer itself is in
    // pfSupport.
    virtual HRESULT QueryMediaType(LONG lMediaType, VARIANT_BOOL* pfSupport) = 0;

protected:
    ~ITMediaSupport() = default;
};

struct ITTerminalSupport : IUnknown {
    // Makes a new terminal of a given class, such as a video window, whereas
    // GetDefaultStaticTerminal finds an existing device, such as a microphone.
    virtual HRESULT CreateTerminal(BSTR pTerminalClass, LONG lMediaType, TERMINAL_DIRECTION Direction,
                                   ITTerminal** ppTerminal) = 0;
    virtual HRESULT GetDefaultStaticTerminal(LONG lMediaType, TERMINAL_DIRECTION Direction,
                                             ITTerminal** ppTerminal) = 0;

protected:
    ~ITTerminalSupport() = default;
};

struct ITBasicCallControl : IUnknown {
    // With VARIANT_FALSE the call returns without waiting for the far end, and progress arrives as
    // call state events.
    virtual HRESULT Connect(VARIANT_BOOL fSync) = 0;
    virtual HRESULT Answer() = 0;
    virtual HRESULT Disconnect(DISCONNECT_CODE code) = 0;

protected:
    ~ITBasicCallControl() = default;
};

// Events hand out this interface, which cannot control the call; ask it through QueryInterface for
// ITBasicCallControl to answer or disconnect.
struct ITCallInfo : IUnknown {
    virtual HRESULT get_Address(ITAddress** ppAddress) = 0;
    virtual HRESULT get_Privilege(CALL_PRIVILEGE* pPrivilege) = 0;
    virtual HRESULT get_CallState(CALL_STATE* pCallState) = 0;

protected:
    ~ITCallInfo() = default;
};

struct ITStreamControl : IUnknown {
    virtual HRESULT EnumerateStreams(IEnumStream** ppEnumStream) = 0;

protected:
    ~ITStreamControl() = default;
};

struct ITStream : IUnknown {
    virtual HRESULT get_MediaType(LONG* plMediaType) = 0;
    virtual HRESULT get_Direction(TERMINAL_DIRECTION* pTD) = 0;
    // The terminal has to suit the stream, so compare media type and direction on both before
    // selecting: an audio capture stream takes an audio capture terminal.
    virtual HRESULT SelectTerminal(ITTerminal* pTerminal) = 0;
    virtual HRESULT EnumerateTerminals(IEnumTerminal** ppEnumTerminal) = 0;

protected:
    ~ITStream() = default;
};

struct ITTerminal : IUnknown {
    virtual HRESULT get_Direction(TERMINAL_DIRECTION* pDirection) = 0;
    virtual HRESULT get_MediaType(LONG* plMediaType) = 0;
    virtual HRESULT get_Name(BSTR* ppName) = 0;

protected:
    ~ITTerminal() = default;
};

// Event objects are snapshots taken when the event happened.
struct ITCallNotificationEvent : IDispatch {
    virtual HRESULT get_Call(ITCallInfo** ppCall) = 0;
    virtual HRESULT get_Event(CALL_NOTIFICATION_EVENT* pCallNotificationEvent) = 0;

protected:
    ~ITCallNotificationEvent() = default;
};

struct ITCallStateEvent : IDispatch {
    virtual HRESULT get_Call(ITCallInfo** ppCallInfo) = 0;
    // The state this event reports. ITCallInfo::get_CallState asks the call instead, which may
    // have moved on by the time a queued event is handled.
    virtual HRESULT get_State(CALL_STATE* pCallState) = 0;
    virtual HRESULT get_Cause(CALL_STATE_EVENT_CAUSE* pCEC) = 0;

protected:
    ~ITCallStateEvent() = default;
};

struct ITCallMediaEvent : IDispatch {
    virtual HRESULT get_Event(CALL_MEDIA_EVENT* pCallMediaEvent) = 0;
    virtual HRESULT get_Stream(ITStream** ppStream) = 0;
    virtual HRESULT get_Call(ITCallInfo** ppCallInfo) = 0;

protected:
    ~ITCallMediaEvent() = default;
};

// The outgoing interface a TAPI object calls, on a thread of its own choosing.
struct ITTAPIEventNotification : IUnknown {
    // By the COM rules pEvent is lent for the duration of the call. A sink that posts it to
    // another thread must AddRef it first, and the receiver then releases that reference.
    virtual HRESULT Event(TAPI_EVENT TapiEvent, IDispatch* pEvent) = 0;

protected:
    ~ITTAPIEventNotification() = default;
};
