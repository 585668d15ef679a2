#include <cstdio>

#include "framework.h"
#include "ui_internal.h"

namespace {

CWinApp* g_pApp = nullptr;
bool g_controlContainer = false;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR lpszAppName) : m_pszAppName(lpszAppName), m_hInstance(korvane::ui::ThisModule()) {
    g_pApp = this;
}

CWinApp::~CWinApp() {
    if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::OnHelp() {
    // There is no help file to open; say so, as the system's help viewer would.
    HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    ::MessageBoxA(owner, "No help is available for this program.", m_pszAppName ? m_pszAppName : "Help", MB_OK);
}

CWinApp* AfxGetApp() { return g_pApp; }

CWnd* AfxGetMainWnd() { return g_pApp ? g_pApp->m_pMainWnd : nullptr; }

HINSTANCE AfxGetInstanceHandle() { return korvane::ui::ThisModule(); }

HINSTANCE AfxGetResourceHandle() { return korvane::ui::ThisModule(); }

HINSTANCE AfxFindResourceHandle(LPCSTR lpszName, LPCSTR lpszType) {
    // One module holds every resource; a resource it lacks is looked for there
    // all the same, and the load that follows reports it missing.
    if (::FindResourceA(AfxGetInstanceHandle(), lpszName, lpszType)) return AfxGetInstanceHandle();
    return AfxGetResourceHandle();
}

void AfxEnableControlContainer() { g_controlContainer = true; }

BOOL AfxControlContainerEnabled() { return g_controlContainer; }
