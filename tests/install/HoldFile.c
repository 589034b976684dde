/* hold_file PATH READY: opens PATH without sharing it, as a running program
 * holds its own file, writes the file READY once it holds it, and keeps it
 * open until READY is deleted (at most two minutes). The installer tests use
 * it to make an installed file "in use". Exit code 1 when PATH cannot be
 * opened. */
#include <windows.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: hold_file PATH READY\n");
        return 2;
    }
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (held == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    for (int tenths = 0; tenths < 1200 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES; tenths++) {
        Sleep(100);
    }
    CloseHandle(held);
    return 0;
}
