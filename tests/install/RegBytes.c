/* reg_bytes HKLM|HKCU SUBKEY VALUE: prints a registry value as it is stored,
 * "TYPE SIZE HEX" (the type's number, the byte count, the bytes in hex), read
 * in the 32-bit view through RegQueryValueExW, which hands a REG_SZ over as
 * its stored UTF-16 bytes, NUL or not. Exit code 1 when it cannot be read.
 * The installer test uses it to check the exact stored forms. */
#include <windows.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: reg_bytes HKLM|HKCU SUBKEY VALUE\n");
        return 2;
    }
    HKEY root = lstrcmpiA(argv[1], "HKCU") == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    WCHAR subkey[512], value[256];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[2], -1, subkey, 512) ||
        !MultiByteToWideChar(CP_ACP, 0, argv[3], -1, value, 256)) {
        return 2;
    }
    HKEY key;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return 1;
    BYTE data[4096];
    DWORD type = 0, size = sizeof data;
    LONG status = RegQueryValueExW(key, value, NULL, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return 1;
    printf("%lu %lu ", (unsigned long)type, (unsigned long)size);
    for (DWORD i = 0; i < size; i++) printf("%02x", data[i]);
    printf("\n");
    return 0;
}
