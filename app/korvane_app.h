// The application object: runs the main dialog from its start hook.
#pragma once

#include "framework.h"

class CKorvaneApp : public CWinApp {
public:
    CKorvaneApp();
    ~CKorvaneApp() override;

    DECLARE_MESSAGE_MAP()

public:
    BOOL InitInstance() override;
};

extern CKorvaneApp theApp;
