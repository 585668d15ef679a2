// The main dialog: the destination box, the CALL / ANSWER / END panel, and the
// telephony messages that drive it.
#pragma once

#include "call_dialer.h"
#include "call_listener.h"
#include "framework.h"

class CKorvaneDlg : public CDialog {
public:
    explicit CKorvaneDlg(CWnd* pParent = nullptr);
    ~CKorvaneDlg() override;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* pDX) override;

public:
    BOOL OnInitDialog() override;

    // Sets g_hMainWnd before starting the listener; EndCalls runs it again after an incoming call
    // is shut down.
    HRESULT StartListening();
    void ShutdownIncoming();
    void ShutdownOutgoing();

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    LRESULT OnTapiEvent(WPARAM wParam, LPARAM lParam);
    LRESULT OnCallOffered(WPARAM wParam, LPARAM lParam);
    LRESULT OnCallEnded(WPARAM wParam, LPARAM lParam);
    void OnBnClickedCall();
    void OnBnClickedAnswer();
    void OnBnClickedEnd();

    CCallListener m_incoming;
    CCallDialer m_outgoing;
    HICON m_hIcon;
    CString m_strAddress;
    CButton m_btnCall;
    CButton m_btnAnswer;
    CButton m_btnEnd;

private:
    // Shuts down only a side whose m_pCall is set; a call held only in g_pCurrentCall is left to
    // the callers.
    void EndCalls();
    // Needs a non-null g_pCurrentCall: disconnects it, drops the adopted reference and clears the
    // pointer.
    void ReleaseAdoptedCall();
};
