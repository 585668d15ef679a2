// The About box.
#pragma once

#include "framework.h"

// Made on the stack and run modally from the system menu.
class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

    DECLARE_MESSAGE_MAP()
};
