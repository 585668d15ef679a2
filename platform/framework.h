// The application framework: application object, windows, modal dialogs,
// dialog data exchange, buttons, narrow strings, menus, paint contexts and
// message maps dispatched by the window system.
#pragma once

#include <string>

#include "win32.h"

class CCmdTarget;
class CWnd;
class CMenu;
class CDataExchange;

// ---- Message maps ----

// How a map entry's handler is called.
enum class AfxSig : UINT {
    End = 0,
    v_v,      // void ()
    v_uL,     // void (UINT, LPARAM)
    h_v,      // HCURSOR ()
    l_wL,     // LRESULT (WPARAM, LPARAM)
};

// One handler pointer per signature; an entry keeps the one its AfxSig names.
union AFX_PMSG {
    void (CCmdTarget::*v_v)();
    void (CCmdTarget::*v_uL)(UINT, LPARAM);
    HCURSOR (CCmdTarget::*h_v)();
    LRESULT (CCmdTarget::*l_wL)(WPARAM, LPARAM);
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // window message
    UINT nCode;     // WM_COMMAND: notification code
    UINT nID;       // WM_COMMAND: first control or command id
    UINT nLastID;   // WM_COMMAND: last id of the range
    AfxSig nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();  // null at the root
    const AFX_MSGMAP_ENTRY* lpEntries;      // ends with an AfxSig::End entry
};

#define DECLARE_MESSAGE_MAP()                          \
protected:                                             \
    static const AFX_MSGMAP* GetThisMessageMap();      \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                              \
        using ThisClass [[maybe_unused]] = theClass;                               \
        typedef baseClass TheBaseClass;                                            \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                          \
    {0, 0, 0, 0, AfxSig::End, {}}};                                                \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                            \
    }

#define AFX_PMSG_OF(sig, type, fn) AFX_PMSG{.sig = static_cast<type>(&ThisClass::fn)}

#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), AfxSig::v_v, \
     AFX_PMSG_OF(v_v, void (CCmdTarget::*)(), memberFxn)},
#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), static_cast<UINT>(id), AfxSig::v_v, \
     AFX_PMSG_OF(v_v, void (CCmdTarget::*)(), memberFxn)},
#define ON_MESSAGE(message, memberFxn) \
    {message, 0, 0, 0, AfxSig::l_wL, AFX_PMSG_OF(l_wL, LRESULT (CCmdTarget::*)(WPARAM, LPARAM), memberFxn)},
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND, 0, 0, 0, AfxSig::v_uL, AFX_PMSG_OF(v_uL, void (CCmdTarget::*)(UINT, LPARAM), OnSysCommand)},
#define ON_WM_PAINT() \
    {WM_PAINT, 0, 0, 0, AfxSig::v_v, AFX_PMSG_OF(v_v, void (CCmdTarget::*)(), OnPaint)},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, 0, AfxSig::h_v, AFX_PMSG_OF(h_v, HCURSOR (CCmdTarget::*)(), OnQueryDragIcon)},
#define ON_WM_CLOSE() \
    {WM_CLOSE, 0, 0, 0, AfxSig::v_v, AFX_PMSG_OF(v_v, void (CCmdTarget::*)(), OnClose)},

// Well-known command ids.
constexpr UINT ID_HELP = 0xE146;

// The root of everything that has a message map.
class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    virtual const AFX_MSGMAP* GetMessageMap() const;

    // Finds the first entry for the message along the map chain and calls it;
    // false when no map has one. *pResult receives the handler's result.
    bool DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
};

// ---- Narrow strings ----

// A string of narrow characters in the locale's code page.
class CString {
public:
    CString() = default;
    CString(const char* psz) : m_str(psz ? psz : "") {}  // NOLINT: converts like the framework's
    CString(const CString&) = default;
    CString& operator=(const CString&) = default;
    CString& operator=(const char* psz) {
        m_str = psz ? psz : "";
        return *this;
    }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const char* GetString() const { return m_str.c_str(); }
    operator const char*() const { return m_str.c_str(); }  // NOLINT
    bool operator==(const char* psz) const { return m_str == (psz ? psz : ""); }

    // Loads string nID of the string table; FALSE (and empty) when there is none.
    BOOL LoadString(UINT nID);

private:
    std::string m_str;
};

// ---- Menus ----

class CMenu {
public:
    HMENU m_hMenu = nullptr;

    // The wrapper the framework keeps for a menu handle; null for null.
    static CMenu* FromHandle(HMENU hMenu);

    HMENU GetSafeHmenu() const { return m_hMenu; }
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = nullptr);
    int GetMenuItemCount() const;
};

// ---- Windows ----

class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    ~CWnd() override;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }  // NOLINT

    // The window object bound to a handle, if any.
    static CWnd* FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWnd);
    HWND Detach();

    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    CWnd* GetDlgItem(int nID) const;
    CMenu* GetSystemMenu(BOOL bRevert) const;
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    void SetWindowText(LPCSTR lpszString);
    void GetWindowText(CString& rString) const;

    // Runs DoDataExchange: from the controls to the members when
    // bSaveAndValidate, the other way otherwise.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // The window procedure: the message map first, then default processing.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);

    // Default handlers: the window system's own processing.
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnClose();

    friend class CDataExchange;
};

class CButton : public CWnd {
public:
    CButton() = default;
    ~CButton() override = default;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template, runs its modal loop until
    // EndDialog and destroys it; -1 when the dialog cannot be created.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);

protected:
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

    UINT m_nIDHelp;
    LPCSTR m_lpszTemplateName;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()
};

// ---- Dialog data exchange ----

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    BOOL m_bFailed = FALSE;

    // The control's window; marks the exchange failed when there is none.
    HWND PrepareCtrl(int nIDC);
};

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// ---- Painting ----

class CDC {
public:
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return GetSafeHdc(); }  // NOLINT
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
};

// Begins painting in the constructor, ends it in the destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    PAINTSTRUCT m_ps{};

private:
    HWND m_hWndOwner;
};

// ---- The application ----

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // The start hook; the entry point ends the program when it returns FALSE.
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    // The Help command (ID_HELP).
    void OnHelp();

    CWnd* m_pMainWnd = nullptr;
    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance;

    DECLARE_MESSAGE_MAP()
};

// The one application object; null before it is constructed.
CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// The module that holds the named resource of that type; the default resource
// module when none does (loading from it then reports the resource missing).
HINSTANCE AfxFindResourceHandle(LPCSTR lpszName, LPCSTR lpszType);

// Enables hosting of ActiveX controls. Nothing here hosts any; the call is recorded.
void AfxEnableControlContainer();
BOOL AfxControlContainerEnabled();
