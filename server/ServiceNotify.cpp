/*
 * Builds a Unix datagram address from the environment and sends one readiness message, returning
 * any failure as text for the caller to report.
 */
#include "ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace memotak {

std::string NotifyServiceReady()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A name must be shorter than sun_path, which leaves room for a path's closing NUL.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        return "NOTIFY_SOCKET is no socket path: " + std::string(name, std::min<std::size_t>(length, 108));
    }
    std::memcpy(address.sun_path, name, length);
    // An abstract name: '@' stands for the leading NUL, and the name's
    // length is the address's.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path counts its closing NUL, an abstract name does not, as each byte of it is significant.
    // With sun_path at offset 2, "/run/x" gives 9 and "@abc" gives 6.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));

    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return std::string("cannot make a socket for systemd: ") + std::strerror(errno);
    static constexpr char ready[] = "READY=1";
    const ssize_t sent = ::sendto(socket, ready, sizeof ready - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(socket);
    if (sent != static_cast<ssize_t>(sizeof ready - 1)) {
        return std::string("cannot tell systemd that the server is ready: ") + std::strerror(error);
    }
    return {};
}

}  // namespace memotak
