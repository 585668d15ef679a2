#include "framework.h"
#include "ui_internal.h"
#include "window_system.h"

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
    ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCE(nIDTemplate)), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() {
    // A dialog object that goes while its window lives takes the window with it.
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

INT_PTR CDialog::DoModal() {
    if (m_hWnd) return -1;
    // No parent given: the application's main window owns the dialog.
    HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    if (!owner) {
        CWnd* main = AfxGetMainWnd();
        if (main && main != this) owner = main->GetSafeHwnd();
    }
    HWND hDlg = korvane::ui::CreateDialogFromTemplate(m_lpszTemplateName, owner, this);
    if (!hDlg) {
        m_hWnd = nullptr;
        return -1;
    }
    INT_PTR result = korvane::ui::RunModalLoop(hDlg);
    ::DestroyWindow(hDlg);
    m_hWnd = nullptr;
    return result;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

BOOL CDialog::OnInitDialog() {
    // The first exchange fills the controls and binds the control members.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
