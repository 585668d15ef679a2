/*
 * Moves texts between members and controls and binds control objects to their windows; a missing
 * control or a refused binding sets m_bFailed, which makes UpdateData return FALSE.
 */
#include "framework.h"
#include "ui_internal.h"

HWND CDataExchange::PrepareCtrl(int nIDC) {
    HWND h = ::GetDlgItem(m_pDlgWnd->GetSafeHwnd(), nIDC);
    if (!h) m_bFailed = TRUE;
    return h;
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!h) return;
    if (pDX->m_bSaveAndValidate) value = korvane::ui::WindowText(h).toStdString().c_str();
    else ::SetWindowTextA(h, value);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // Binds once; later exchanges leave the binding as it is.
    if (rControl.m_hWnd) return;
    HWND h = pDX->PrepareCtrl(nIDC);
    if (h && !rControl.Attach(h)) pDX->m_bFailed = TRUE;
}
