#include "HostResolver.h"

#include <process.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr UINT lookedUpMessage = WM_APP + 0x110;

bool SameAddress(const CHostResolver::Address& a, const CHostResolver::Address& b)
{
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, static_cast<std::size_t>(a.length)) == 0;
}

// The stream addresses getaddrinfo gives for `host` at `port`, IPv4 and
// IPv6, at most maxAddresses of them and no two alike.
int LookUp(const std::string& host, unsigned short port, int flags, std::vector<CHostResolver::Address>& found)
{
    found.clear();
    // An empty name would stand for this computer's own addresses.
    if (host.empty()) return WSAHOST_NOT_FOUND;
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (error != 0) return error;
    for (const addrinfo* entry = list; entry != nullptr && found.size() < CHostResolver::maxAddresses;
         entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addr == nullptr || entry->ai_addrlen == 0 || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        CHostResolver::Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<int>(entry->ai_addrlen);
        if (std::none_of(found.begin(), found.end(), [&](const auto& other) { return SameAddress(other, address); })) {
            found.push_back(address);
        }
    }
    ::freeaddrinfo(list);
    return found.empty() ? WSAHOST_NOT_FOUND : 0;
}

}  // namespace

int CHostResolver::SystemLookup(const std::string& host, unsigned short port, std::vector<Address>& found)
{
    return LookUp(host, port, 0, found);
}

CHostResolver::CHostResolver(std::function<void(int)> onLookedUp, LookupFunction lookup)
    : onLookedUp_(std::move(onLookedUp)), lookup_(lookup)
{
}

CHostResolver::~CHostResolver()
{
    // A resolver cannot be interrupted: the lookup ends in its own time, and
    // its thread must not go on using this object or its window.
    if (thread_) ::WaitForSingleObject(thread_, INFINITE);
}

int CHostResolver::Resolve(const char* host, unsigned short port)
{
    const bool sameName = host_ == host && port_ == port;
    if (thread_) {
        // The thread's end is posted as it ends; should the post have been
        // lost (a full queue), the ended thread is seen here.
        if (::WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0) return WSAEWOULDBLOCK;
        const int error = FinishLookup();
        if (sameName) return error;
    }
    if (sameName && next_ < addresses_.size()) return 0;
    Forget();
    host_ = host;
    port_ = port;
    // A dotted address needs no resolver.
    if (LookUp(host_, port_, AI_NUMERICHOST, addresses_) == 0) return 0;
    if (host_.empty()) return WSAHOST_NOT_FOUND;
    if (GetSafeHwnd() == nullptr &&
        !CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr)) {
        return WSAENOBUFS;
    }
    found_.clear();
    error_ = 0;
    ++lookupNumber_;
    const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, LookupThread, this, 0, nullptr);
    if (thread == 0) return WSAENOBUFS;
    thread_.Reset(reinterpret_cast<HANDLE>(thread));
    return WSAEWOULDBLOCK;
}

unsigned __stdcall CHostResolver::LookupThread(void* resolver)
{
    CHostResolver& self = *static_cast<CHostResolver*>(resolver);
    self.error_ = self.lookup_(self.host_, self.port_, self.found_);
    ::PostMessageA(self.GetSafeHwnd(), lookedUpMessage, self.lookupNumber_, 0);
    return 0;
}

int CHostResolver::FinishLookup()
{
    // The thread has posted its end or ended: this wait is short.
    ::WaitForSingleObject(thread_, INFINITE);
    thread_.Reset();
    addresses_ = std::move(found_);
    found_.clear();
    next_ = 0;
    // Whatever the lookup gave, only whole addresses of the two families,
    // and no more of them than the list holds.
    std::erase_if(addresses_, [](const Address& address) {
        return address.length <= 0 || address.length > static_cast<int>(sizeof address.storage) ||
               (address.Family() != AF_INET && address.Family() != AF_INET6);
    });
    if (addresses_.size() > maxAddresses) addresses_.resize(maxAddresses);
    if (error_ != 0) addresses_.clear();
    if (addresses_.empty()) return error_ != 0 ? error_ : WSAHOST_NOT_FOUND;
    return 0;
}

LRESULT CHostResolver::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != lookedUpMessage) return CWnd::WindowProc(message, wParam, lParam);
    // The end of a lookup already taken by Resolve finds no thread.
    if (thread_ && wParam == lookupNumber_) {
        const int error = FinishLookup();
        onLookedUp_(error);
    }
    return 0;
}

const CHostResolver::Address* CHostResolver::Current() const
{
    return next_ < addresses_.size() ? &addresses_[next_] : nullptr;
}

void CHostResolver::Advance()
{
    if (++next_ >= addresses_.size()) Forget();
}

void CHostResolver::Forget()
{
    addresses_.clear();
    next_ = 0;
}
