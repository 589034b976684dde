// Entry point of every test program that runs under Wine: the process-wide
// set-up that the program's own WinMain does, then the tests.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_USEREX_CLASSES};
    ::InitCommonControlsEx(&controls);
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
