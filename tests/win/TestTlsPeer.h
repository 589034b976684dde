// The TLS peer of tests/shared/tls_peer.py, started by the test program
// that uses it first and reached through its recording proxies; its files
// read through Wine's Z: drive.
#pragma once

#include <windows.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "TestRootStore.h"
#include "WinTestSupport.h"

// The peer, started once for the whole program (MEMOTAK_SOURCE_DIR names
// the tree that holds the script).
class TlsPeer {
public:
    static TlsPeer& Get()
    {
        static TlsPeer peer;
        return peer;
    }

    bool Ready() const { return !info_.empty(); }
    unsigned short Port(const std::string& kind) const { return static_cast<unsigned short>(std::stoi(Info("port_" + kind))); }
    std::string Fingerprint(const std::string& kind) const { return Info("fp_" + kind); }
    std::string CaDer() const { return ReadWholeFile(WindowsPath(Info("ca_der"))); }
    // What passed the proxy of `kind`, and what its server decrypted.
    std::string Upstream(const std::string& kind) const { return ReadWholeFile(WindowsPath(dir_ + "/" + kind + ".up")); }
    std::string Downstream(const std::string& kind) const { return ReadWholeFile(WindowsPath(dir_ + "/" + kind + ".down")); }
    std::string Received(const std::string& kind) const { return ReadWholeFile(WindowsPath(dir_ + "/" + kind + ".received")); }
    // The sign-ons of `kind`, a line each ("done NAME", "refused NAME").
    std::string SignOns(const std::string& kind) const { return ReadWholeFile(WindowsPath(dir_ + "/" + kind + ".signon")); }
    // The first-use server forgets every name's binding at the next sign-on.
    void ReleaseFirstUseNames()
    {
        std::FILE* reset = std::fopen(WindowsPath(dir_ + "/firstuse.reset").c_str(), "w");
        if (reset != nullptr) std::fclose(reset);
    }
    // How many connections the proxy of `kind` has taken.
    size_t Accepted(const std::string& kind) const { return ReadWholeFile(WindowsPath(dir_ + "/" + kind + ".accepts")).size(); }

    void Stop()
    {
        if (dir_.empty()) return;
        std::FILE* stop = std::fopen(WindowsPath(dir_ + "/stop").c_str(), "w");
        if (stop != nullptr) std::fclose(stop);
    }

private:
    TlsPeer()
    {
        const std::string python = "/usr/bin/python3";
        if (!HostProgramExists(python)) return;
        dir_ = "/tmp/memotak-tls-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(::GetTickCount64());
        std::string command = python + " " MEMOTAK_SOURCE_DIR "/tests/shared/tls_peer.py " + dir_ + " --lifetime 300";
        // The Kerberos server's keytab, when the test's realm made one.
        char keytab[MAX_PATH] = {};
        if (::GetEnvironmentVariableA("MEMOTAK_TEST_KEYTAB", keytab, sizeof keytab) > 0) {
            command += std::string(" --keytab ") + keytab;
        }
        const std::string infoPath = WindowsPath(dir_ + "/peer.info");
        RunHostCommand(command, [&] { return ::GetFileAttributesA(infoPath.c_str()) != INVALID_FILE_ATTRIBUTES; },
                       60000);
        std::istringstream lines(ReadWholeFile(infoPath));
        std::string line;
        while (std::getline(lines, line)) {
            if (const auto equals = line.find('='); equals != std::string::npos) {
                info_[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        if (info_["ready"] != "1") info_.clear();
    }

    static std::string WindowsPath(std::string path)
    {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return "Z:" + path;
    }

    std::string Info(const std::string& key) const
    {
        const auto found = info_.find(key);
        return found == info_.end() ? std::string() : found->second;
    }

    std::string dir_;
    std::map<std::string, std::string> info_;
};

