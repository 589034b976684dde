// IServerEvents: what the connection hands on to its owner of what the
// server sends. The connection itself knows no window: whoever owns the
// notes and shows the message boxes implements this.
#pragma once

#include "Message.h"
#include "String.h"

class IServerEvents {
public:
    // A MESSAGE frame; the owner decides whether it is new.
    virtual void OnMessageReceived(const Message& message) = 0;
    // An error frame's text, for the user.
    virtual void OnServerError(const CString& text) = 0;
    // A read failed; the connection is dropped once this returns.
    virtual void OnReadFailed() = 0;
    // The connection was refused before the log-on (the server's
    // certificate, no TLS at all, the sign-on), or the sign-on has news the
    // user must hear (a secret that could not be kept): the user's text.
    // Told once per kind of refusal.
    virtual void OnSecureConnectionRefused(const CString& text) = 0;

protected:
    ~IServerEvents() = default;
};

// IUserListReader: a window that waits for the list of users (a compose
// dialog). The connection tells every reader waiting when a list arrives,
// each with the whole list, and then forgets them: a later list changes
// nothing in a list already filled.
class IUserListReader {
public:
    virtual void OnUserListArrived(const CString& list) = 0;

protected:
    ~IUserListReader() = default;
};
