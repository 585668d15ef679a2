#include "korvane_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "about_dlg.h"
#include "event_dispatcher.h"
#include "resource.h"
#include "shared.h"

namespace {

// The destination's narrow buffer holds 255 bytes with the terminator.
constexpr int kMaxDestinationBytes = 254;

// Length in bytes of the longest prefix of psz, at most cbMax bytes, that ends
// on a whole character of the locale's code page.
int WholeCharacterPrefix(const char* psz, int cbMax) {
    std::mbstate_t state{};
    int cb = 0;
    const int cbAll = static_cast<int>(std::strlen(psz));
    while (cb < cbAll) {
        std::size_t n = std::mbrlen(psz + cb, static_cast<std::size_t>(cbAll - cb), &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) n = 1;
        if (cb + static_cast<int>(n) > cbMax) break;
        cb += static_cast<int>(n);
    }
    return cb;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKorvaneDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_MESSAGE(WM_TAPI_EVENT, OnTapiEvent)
    ON_MESSAGE(WM_CALL_OFFERED, OnCallOffered)
    ON_MESSAGE(WM_CALL_ENDED, OnCallEnded)
    ON_BN_CLICKED(IDC_CALL, OnBnClickedCall)
    ON_BN_CLICKED(IDC_ANSWER, OnBnClickedAnswer)
    ON_BN_CLICKED(IDC_END, OnBnClickedEnd)
END_MESSAGE_MAP()

CKorvaneDlg::CKorvaneDlg(CWnd* pParent) : CDialog(IDD_MAIN, pParent), m_hIcon(nullptr) {
    m_hIcon = LoadIconA(AfxFindResourceHandle(MAKEINTRESOURCE(IDI_APP), RT_GROUP_ICON), MAKEINTRESOURCE(IDI_APP));
}

// Nothing is shut down: calls and TAPI objects end with the process.
CKorvaneDlg::~CKorvaneDlg() {}

void CKorvaneDlg::DoDataExchange(CDataExchange* pDX) {
    DDX_Text(pDX, IDC_ADDRESS, m_strAddress);
    DDX_Control(pDX, IDC_CALL, m_btnCall);
    DDX_Control(pDX, IDC_ANSWER, m_btnAnswer);
    DDX_Control(pDX, IDC_END, m_btnEnd);
}

BOOL CKorvaneDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    // The destination box takes no more than the CALL handler's buffer holds.
    ::SendMessageA(::GetDlgItem(m_hWnd, IDC_ADDRESS), EM_LIMITTEXT, kMaxDestinationBytes, 0);

    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUT_MENU);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUT, strAboutMenu);
        }
    }

    ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    StartListening();

    m_btnAnswer.ShowWindow(SW_HIDE);
    m_btnEnd.ShowWindow(SW_HIDE);
    return TRUE;
}

HRESULT CKorvaneDlg::StartListening() {
    g_hMainWnd = m_hWnd;
    return m_incoming.Start();
}

void CKorvaneDlg::ShutdownIncoming() {
    m_incoming.Shutdown();
    g_pCurrentCall = nullptr;
}

void CKorvaneDlg::ShutdownOutgoing() {
    m_outgoing.Shutdown();
    g_pCurrentCall = nullptr;
}

void CKorvaneDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUT) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CKorvaneDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        RECT rect;
        ::GetClientRect(m_hWnd, &rect);
        int x = (rect.right - rect.left - cxIcon + 1) / 2;
        int y = (rect.bottom - rect.top - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CKorvaneDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

LRESULT CKorvaneDlg::OnTapiEvent(WPARAM wParam, LPARAM lParam) {
    ProcessTapiEvent(static_cast<TAPI_EVENT>(wParam), reinterpret_cast<IDispatch*>(lParam));
    return 0;
}

LRESULT CKorvaneDlg::OnCallOffered(WPARAM, LPARAM) {
    m_btnCall.ShowWindow(SW_HIDE);
    m_btnAnswer.ShowWindow(SW_SHOW);
    return 0;
}

void CKorvaneDlg::OnBnClickedAnswer() {
    // The listener takes over the reference the dispatcher's adoption holds.
    m_incoming.m_pCall = g_pCurrentCall;
    m_incoming.AnswerCall();

    m_btnAnswer.ShowWindow(SW_HIDE);
    m_btnEnd.ShowWindow(SW_SHOW);
}

void CKorvaneDlg::OnBnClickedCall() {
    g_hMainWnd = m_hWnd;

    char szAddress[kMaxDestinationBytes + 1];
    wchar_t wszAddress[kMaxDestinationBytes + 1];
    std::memset(szAddress, 0, sizeof szAddress);
    std::memset(wszAddress, 0, sizeof wszAddress);

    UpdateData(TRUE);

    // Cut at the last whole character that fits, so the conversion sees no half character.
    int cbAddress = WholeCharacterPrefix(m_strAddress, kMaxDestinationBytes);
    std::snprintf(szAddress, sizeof szAddress, "%.*s", cbAddress, static_cast<const char*>(m_strAddress));

    if (std::mbstowcs(wszAddress, szAddress, kMaxDestinationBytes + 1) == static_cast<std::size_t>(-1))
        wszAddress[0] = L'\0';  // not text in this locale: no destination rather than a broken one
    wszAddress[kMaxDestinationBytes] = L'\0';

    m_outgoing.PlaceCall(LINEADDRESSTYPE_EMAILNAME, wszAddress);

    m_btnCall.ShowWindow(SW_HIDE);
    m_btnEnd.ShowWindow(SW_SHOW);
}

void CKorvaneDlg::OnBnClickedEnd() {
    EndCalls();
    // END gives up an offered call nobody answered.
    if (m_incoming.m_pCall == nullptr && m_outgoing.m_pCall == nullptr && g_pCurrentCall != nullptr)
        ReleaseAdoptedCall();
    m_btnAnswer.ShowWindow(SW_HIDE);
    m_btnEnd.ShowWindow(SW_HIDE);
    m_btnCall.ShowWindow(SW_SHOW);
}

LRESULT CKorvaneDlg::OnCallEnded(WPARAM, LPARAM) {
    EndCalls();
    // An offered call that ended unanswered is let go, but only if it really
    // ended: a late message must not drop a newer call.
    if (m_incoming.m_pCall == nullptr && m_outgoing.m_pCall == nullptr && g_pCurrentCall != nullptr) {
        ITCallInfo* pCallInfo = nullptr;
        HRESULT hr = g_pCurrentCall->QueryInterface(IID_ITCallInfo, reinterpret_cast<void**>(&pCallInfo));
        if (SUCCEEDED(hr) && pCallInfo != nullptr) {
            CALL_STATE cs = CS_IDLE;
            hr = pCallInfo->get_CallState(&cs);
            pCallInfo->Release();
            if (SUCCEEDED(hr) && cs == CS_DISCONNECTED) ReleaseAdoptedCall();
        }
    }
    m_btnAnswer.ShowWindow(SW_HIDE);
    m_btnEnd.ShowWindow(SW_HIDE);
    m_btnCall.ShowWindow(SW_SHOW);
    return 0;
}

void CKorvaneDlg::EndCalls() {
    if (m_incoming.m_pCall != nullptr) {
        ShutdownIncoming();
        StartListening();
    }
    if (m_outgoing.m_pCall != nullptr) ShutdownOutgoing();
}

void CKorvaneDlg::ReleaseAdoptedCall() {
    g_pCurrentCall->Disconnect(DC_NORMAL);
    g_pCurrentCall->Release();
    g_pCurrentCall = nullptr;
}
