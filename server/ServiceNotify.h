// Tells systemd (a unit of Type=notify) that the server is ready: once it
// listens, so that `systemctl start` and `restart` wait for that and report
// a start that fails (a bad config, a port in use) as the failure it is.
#pragma once

#include <string>

namespace memotak {

// Sends "READY=1" to the socket $NOTIFY_SOCKET names (a path, or an
// abstract name starting with '@'). Does nothing when it is not set, as
// when the server is started by hand. Returns "" when sent or not asked
// for, else why it could not be sent.
std::string NotifyServiceReady();

}  // namespace memotak
