// Identifiers shared by Korvane.rc and the program. Numeric values only: the
// script compiles without any system header.
#pragma once

#define IDD_ABOUT 100
#define IDS_ABOUT_MENU 101
#define IDD_MAIN 102
#define IDI_APP 128

#define IDC_ADDRESS 1000
#define IDC_CALL 1001
#define IDC_ANSWER 1002
#define IDC_END 1003

#define IDM_ABOUT 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#ifndef IDOK
#define IDOK 1
#endif
