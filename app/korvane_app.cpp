#include "korvane_app.h"

#include "korvane_dlg.h"

CKorvaneApp theApp;

BEGIN_MESSAGE_MAP(CKorvaneApp, CWinApp)
    ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CKorvaneApp::CKorvaneApp() {}

CKorvaneApp::~CKorvaneApp() {}

BOOL CKorvaneApp::InitInstance() {
    InitCommonControls();
    CWinApp::InitInstance();
    AfxEnableControlContainer();

    CKorvaneDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    // FALSE: the program ends instead of running a message loop of its own.
    return FALSE;
}
