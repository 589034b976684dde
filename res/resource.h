// Resource and control ids. The numbers are fixed: each range holds one
// kind of id, in the order given here.
#pragma once

// Dialog templates (100-199, shared with icons, bitmaps, menus and strings)
#define IDD_ABOUT       100
#define IDD_MAIN        102
#define IDD_NOTE        134
#define IDD_INFO        136
#define IDD_CONFIG      140
#define IDD_COMPOSE     144
#define IDD_QUICKBAR    159

// Icons
#define IDI_MEMOTAK     128   // the application's picture; tray icon while connected
#define IDI_NEWMESSAGE  130   // envelope with circular arrows
#define IDI_DRAGHAND    131   // open hand
#define IDI_HIDE        137   // blue minimise bar
#define IDI_DELETE      138   // dark red cross
#define IDI_STATUS0     150   // user status: no session
#define IDI_STATUS1     151   // user status: one computer
#define IDI_STATUS2     152   // user status: two computers
#define IDI_STOP        154   // stop sign; tray icon while not connected
#define IDI_RESTOREALL  157   // two overlapping windows
#define IDI_REPLY       161   // arrows pointing at a window

// Bitmaps
#define IDB_LOGO        153   // product name on each note
#define IDB_SPLASH      160   // 300 x 234 splash picture

// Menus, accelerators and strings
#define IDR_TRAYMENU    143
#define IDR_COMPOSE     158
#define IDS_SOCKETS_FAILED 103

// Controls (1000-1099)
#define IDC_PORT        1000
#define IDC_PORTSPIN    1001
#define IDC_TEXT        1002
#define IDC_DRAG        1011
#define IDC_DELETE      1012
#define IDC_SENDER      1013
#define IDC_RECEIVED    1014
#define IDC_INFOHIDDEN  1015
#define IDC_RECIPIENT   1016
#define IDC_SEND        1018
#define IDC_REPLY       1024
#define IDC_SPLASH      1025
#define IDC_POPUP       1029

// Commands (tray menu, quick bar, note buttons)
#define ID_ABOUT        3     // also the note's logo (static 3)
#define ID_NEWMESSAGE   1004
#define ID_HIDEALL      1005  // also the note's hide button
#define ID_CONFIGURE    1006
#define ID_RESTOREALL   1020
#define ID_RESTOREALL_MENU 32771
