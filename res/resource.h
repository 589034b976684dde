// Resource, control and command ids, grouped by the window they belong to.
// The numbers are fixed: the templates, the tray menu and other programs
// depend on them. One number may serve several roles (the note's hide
// button and the Hide All command are both 1005); each role has its own name.
#pragma once

// ---- Resources (100-199) ---------------------------------------------------

// Dialog templates
#define IDD_ABOUT               100
#define IDD_MAIN                102   // the splash picture, then the hidden main window
#define IDD_NOTE                134
#define IDD_INFO                136
#define IDD_CONFIG              140
#define IDD_COMPOSE             144
#define IDD_QUICKBAR            159

// Icons
#define IDI_MEMOTAK             128   // the application's picture; tray icon while connected
#define IDI_NEWMESSAGE          130   // envelope with circular arrows
#define IDI_DRAGHAND            131   // open hand
#define IDI_HIDE                137   // blue minimise bar
#define IDI_DELETE              138   // dark red cross
#define IDI_STATUS0             150   // user status 0: no session
#define IDI_STATUS1             151   // user status 1: one computer
#define IDI_STATUS2             152   // user status 2: two or more computers
#define IDI_STOP                154   // stop sign; tray icon while not connected
#define IDI_RESTOREALL          157   // two overlapping windows
#define IDI_REPLY               161   // arrows pointing at a window

// Bitmaps
#define IDB_LOGO                153   // product name on each note
#define IDB_SPLASH              160   // 300 x 234 splash picture

// Menus, accelerator tables and strings
#define IDR_TRAYMENU            143   // also the tray icon's id
#define IDR_COMPOSE_KEYS        158   // Ctrl+Enter sends
#define IDS_SOCKETS_FAILED      103

// ---- Commands of the tray menu, carried out by the quick bar ---------------

#define ID_NEWMESSAGE           1004
#define ID_RESTOREALL           32771
#define ID_HIDEALL              1005
#define ID_ABOUT                3
#define ID_CONFIGURE            1006
#define ID_EXIT                 2     // the dialog cancel command: ends the main window's run

// ---- Controls (1000-1099), by window ---------------------------------------

// Every window without a caption: the note, the compose dialog, the quick bar
#define IDC_DRAG                1011  // the hand button that drags the window

// Main window (template 102)
#define IDC_SPLASH_PICTURE      1025

// Note (template 134)
#define IDC_NOTE_REPLY          1024
#define IDC_NOTE_HIDE           1005
#define IDC_NOTE_DELETE         1012
#define IDC_NOTE_TEXT           1002
#define IDC_NOTE_LOGO           3     // a click opens the information dialog

// Message information (template 136)
#define IDC_INFO_SENDER         1013
#define IDC_INFO_RECEIVED       1014
#define IDC_INFO_UNUSED         1015  // hidden; nothing uses it

// Compose dialog (template 144); its cancel button is IDCANCEL
#define IDC_COMPOSE_TEXT        1002
#define IDC_COMPOSE_SEND        1018  // also what Ctrl+Enter gives
#define IDC_COMPOSE_RECIPIENT   1016

// Configuration (template 140)
#define IDC_CONFIG_PORT         1000
#define IDC_CONFIG_PORTSPIN     1001
#define IDC_CONFIG_SERVER       1002
#define IDC_CONFIG_POPUP        1029
#define IDC_CONFIG_ENCRYPTION   1030

// Quick bar (template 159): each button sends the command of its id
#define IDC_QUICKBAR_NEWMESSAGE 1004
#define IDC_QUICKBAR_HIDEALL    1005
#define IDC_QUICKBAR_RESTOREALL 1020
