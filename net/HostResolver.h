// CHostResolver: the addresses of the server's name, and which one the
// connection tries next.
//
// A name is looked up with getaddrinfo (IPv4 and IPv6) on a thread of its
// own, since a resolver can take seconds to answer and the user-interface
// thread must not wait for it; the thread posts its end to a hidden window
// of the resolver, so the result is taken on the user-interface thread. At
// most one lookup is under way at a time, and the resolver waits for it
// before it goes, so the thread never outlives it and never posts to a
// window that is gone. A dotted IPv4 or IPv6 address needs no lookup and is
// taken at once.
//
// The addresses are tried in turn, one per attempt: the connection moves
// on after an attempt that fails or a connection that drops, and once every
// address of the list has had its turn the name is looked up afresh, so a
// change of the name's records (DNS round robin) is followed.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Handles.h"
#include "Wnd.h"

class CHostResolver : private CWnd {
public:
    // One address of the name, with the port, ready for connect.
    struct Address {
        sockaddr_storage storage{};
        int length = 0;

        int Family() const { return storage.ss_family; }
        const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    };

    // A name may stand for many addresses; those after these are not tried.
    static constexpr std::size_t maxAddresses = 16;

    // Looks `host` up for `port`, on the lookup thread: fills `found` (at
    // most maxAddresses, no two alike) and returns 0, or returns the Windows
    // Sockets error (WSAHOST_NOT_FOUND, ...) with `found` empty.
    using LookupFunction = int (*)(const std::string& host, unsigned short port, std::vector<Address>& found);
    // getaddrinfo, IPv4 and IPv6, in the order it gives.
    static int SystemLookup(const std::string& host, unsigned short port, std::vector<Address>& found);

    // `onLookedUp` runs on the user-interface thread when a lookup that
    // Resolve started ends, with 0 (the addresses are ready) or the error.
    explicit CHostResolver(std::function<void(int error)> onLookedUp, LookupFunction lookup = SystemLookup);
    // Waits for a lookup under way; nothing is reported after.
    ~CHostResolver() override;

    // Readies the address to try for `host` at `port`: 0 when Current()
    // gives it now, WSAEWOULDBLOCK while a lookup is under way (the one
    // started now or an earlier one; its end comes through onLookedUp), or
    // the error of a failed lookup or of a lookup that cannot start.
    int Resolve(const char* host, unsigned short port);
    // The address to try; null when none is ready.
    const Address* Current() const;
    // The next address gets the next attempt; after the last one the list
    // is forgotten and the next Resolve looks the name up again.
    void Advance();
    // True while a lookup is under way.
    bool Busy() const { return static_cast<bool>(thread_); }
    // The addresses of the list, how many and which one is next.
    std::size_t Count() const { return addresses_.size(); }
    std::size_t Position() const { return next_; }

private:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    static unsigned __stdcall LookupThread(void* resolver);
    // Takes the ended thread's result; 0 or its error.
    int FinishLookup();
    void Forget();

    const std::function<void(int)> onLookedUp_;
    const LookupFunction lookup_;

    // The name and port of the list, or of the lookup under way. While the
    // thread runs, it alone reads these and writes `found_` and `error_`;
    // the user-interface thread takes them once the thread has ended.
    std::string host_;
    unsigned short port_ = 0;
    std::vector<Address> found_;
    int error_ = 0;
    // Tells this lookup's end from that of an earlier one.
    WPARAM lookupNumber_ = 0;
    UniqueKernelObject thread_;

    std::vector<Address> addresses_;
    std::size_t next_ = 0;
};
