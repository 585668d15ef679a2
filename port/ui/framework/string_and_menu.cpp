/*
 * Passes string, menu and painting calls of the framework classes on to the handle-based
 * functions.
 */
#include <vector>

#include "framework.h"
#include "ui_internal.h"

BOOL CString::LoadString(UINT nID) {
    // Strings lie in blocks of sixteen counted from 1: string 100 is in block 100 / 16 + 1 = 7.
    HINSTANCE module = AfxFindResourceHandle(MAKEINTRESOURCE(nID / 16 + 1), RT_STRING);
    // A string table entry holds at most 65535 UTF-16 units: up to three bytes each.
    std::vector<char> buffer(65535 * 3 + 1);
    int n = ::LoadStringA(module, nID, buffer.data(), static_cast<int>(buffer.size()));
    // A failed load leaves the string empty, not unchanged.
    m_str.assign(buffer.data(), static_cast<std::size_t>(n > 0 ? n : 0));
    return n > 0;
}

CMenu* CMenu::FromHandle(HMENU hMenu) { return hMenu ? korvane::ui::MenuWrapper(hMenu) : nullptr; }

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCSTR lpszNewItem) {
    return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}

int CMenu::GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWndOwner(pWnd->GetSafeHwnd()) { m_hDC = ::BeginPaint(m_hWndOwner, &m_ps); }

CPaintDC::~CPaintDC() {
    if (m_hDC) ::EndPaint(m_hWndOwner, &m_ps);
}
