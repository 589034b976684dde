// root_store add|remove FILE.der: puts a test CA into the machine's Root
// store of the Wine prefix, or takes it out, for the end-to-end tests of
// the encrypted connection. Exit code 0 when done, 1 when not, 2 on a wrong
// command line.
#include <cstdio>
#include <cstring>

#include "TestRootStore.h"

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
        std::fprintf(stderr, "usage: root_store add|remove FILE.der\n");
        return 2;
    }
    const std::string der = ReadWholeFile(argv[2]);
    if (der.empty()) {
        std::fprintf(stderr, "root_store: cannot read %s\n", argv[2]);
        return 1;
    }
    const bool add = std::strcmp(argv[1], "add") == 0;
    if (!ChangeMachineRoot(der, add)) {
        std::fprintf(stderr, "root_store: the Root store refused to %s %s (error %lu)\n", argv[1], argv[2],
                     ::GetLastError());
        return 1;
    }
    return 0;
}
