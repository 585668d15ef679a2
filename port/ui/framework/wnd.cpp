/*
 * Ties framework objects to window handles and leads each message to its handler. Attach and
 * Detach keep two links in step, m_hWnd in the object and object in the window record. WindowProc
 * tries the message map first and falls back to DefWindowProcA; commands get a second try in the
 * application's map.
 */
#include "framework.h"
#include "ui_internal.h"
#include "window_system.h"

CWnd::~CWnd() {
    // The application must not keep a pointer to a destroyed main window object. Detach then only
    // unlinks; it does not destroy the window.
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
    Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    korvane::ui::Window* w = korvane::ui::Find(hWnd);
    return w ? w->object : nullptr;
}

BOOL CWnd::Attach(HWND hWnd) {
    korvane::ui::Window* w = korvane::ui::Find(hWnd);
    // Refuses an unknown handle, an object that already has a window, and a window that belongs to
    // another object.
    if (!w || m_hWnd || (w->object && w->object != this)) return FALSE;
    w->object = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    // The window may already be gone or linked to another object; only a link to this one is
    // cleared.
    if (korvane::ui::Window* w = korvane::ui::Find(h); w && w->object == this) w->object = nullptr;
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }
void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }

CWnd* CWnd::GetDlgItem(int nID) const {
    HWND h = ::GetDlgItem(m_hWnd, nID);
    // Also null for a control that exists but has no object attached, so callers must check.
    return h ? FromHandlePermanent(h) : nullptr;
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert)); }

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(::SendMessageA(m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL,
                                                  reinterpret_cast<LPARAM>(hIcon)));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

void CWnd::SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }

void CWnd::GetWindowText(CString& rString) const {
    rString = korvane::ui::WindowText(m_hWnd).toStdString().c_str();
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    // TRUE reads the controls into the members, FALSE writes the members to the controls.
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange*) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        // A handled command gives 0, whatever its handler computed.
        if (OnCommand(wParam, lParam)) return 0;
        return DefWindowProc(message, wParam, lParam);
    }
    LRESULT result = 0;
    if (DispatchMessageMap(message, wParam, lParam, &result)) return result;
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (DispatchMessageMap(WM_COMMAND, wParam, lParam, nullptr)) return TRUE;
    // Commands nobody in the window handles go on to the application.
    CWinApp* app = AfxGetApp();
    return app && app->DispatchMessageMap(WM_COMMAND, wParam, lParam, nullptr);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// These defaults call DefWindowProc directly. Sending the message again would lead back to the
// same handler without end.
void CWnd::OnSysCommand(UINT nID, LPARAM lParam) { DefWindowProc(WM_SYSCOMMAND, nID, lParam); }
void CWnd::OnPaint() { DefWindowProc(WM_PAINT, 0, 0); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(DefWindowProc(WM_QUERYDRAGICON, 0, 0)); }
void CWnd::OnClose() { DefWindowProc(WM_CLOSE, 0, 0); }
