// CSignOnSecrets: the first-use secrets this Windows user holds, one per
// server (host and port) and user name, under the program's own key of
// HKEY_CURRENT_USER, each protected for this user by CryptProtectData (so
// another user of the computer, or a copy of the registry taken elsewhere,
// cannot read it). The value's name is also the protection's extra entropy:
// a secret moved to another server's value does not read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSignOnSecrets {
public:
    // The key under HKEY_CURRENT_USER that holds the values.
    static constexpr const char* defaultKey = "Software\\Tarvenix\\Memotak\\SignOn";

    explicit CSignOnSecrets(std::string key = defaultKey) : key_(std::move(key)) {}

    struct Read {
        enum class Kind { None, Secret, Unreadable } kind = Kind::None;
        std::vector<std::uint8_t> secret;
        // Unreadable: the system's error.
        unsigned long error = 0;
    };
    // The secret kept for `user` at the server `host`:`port`.
    Read Find(const std::string& host, unsigned short port, const std::string& user) const;
    // Keeps `secret` in place of the one kept before, and reads it back:
    // 0 when it reads back the same, else the system's error.
    unsigned long Store(const std::string& host, unsigned short port, const std::string& user,
                        const std::vector<std::uint8_t>& secret) const;

    // The value's name: the server's name in small letters, its port and
    // the user's name ("server.example:5555 jsmith").
    static std::string ValueName(const std::string& host, unsigned short port, const std::string& user);

private:
    std::string key_;
};
