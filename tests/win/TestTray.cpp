/*
 * Records each shell call and its flags before making it.
 */
#include "TestTray.h"

BOOL TestTray::CallShell(DWORD action)
{
    shellActions.push_back(action);
    shellFlags.push_back(IconData().uFlags);
    return CSystemTray::CallShell(action);
}
