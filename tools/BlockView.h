#pragma once

#include "DaemonRef.h"

#include <string>
#include <string_view>

// The decrypted payload of a LUKS1 image as one file, "<folder>/volume":
// nbdfuse serves it from an nbdkit it runs (file plugin, luks and blocksize
// filters). nbdkit checks the password (one key derivation) and gets it over
// an inherited pipe on descriptor 4, because socket activation takes 3.
class BlockView
{
public:
    // Starts the view and waits until it serves. `persistent` views outlive
    // the tool (attach); the others end with it (create, resize). Fails with
    // "incorrect passphrase" for a wrong password, and with the helpers' own
    // message otherwise; nothing stays mounted then.
    static BlockView start(const std::string &image, const std::string &folder, std::string_view password,
                           bool persistent);

    // Unmounts the view of `folder` and waits for its daemons to end; `force`
    // detaches it lazily even when something still holds it. Throws ToolError
    // when it stays mounted.
    static void stop(const std::string &folder, const DaemonRef &daemon, const DaemonRef &server, bool force);

    static std::string deviceIn(const std::string &folder) { return folder + "/volume"; }
    // Mounted at `folder` and both daemons running.
    static bool isServing(const std::string &folder, const DaemonRef &daemon, const DaemonRef &server);

    const std::string &folder() const { return m_folder; }
    std::string device() const { return deviceIn(m_folder); }
    const DaemonRef &daemon() const { return m_daemon; }
    const DaemonRef &server() const { return m_server; }

    void stop(bool force) const { stop(m_folder, m_daemon, m_server, force); }

private:
    std::string m_folder;
    DaemonRef m_daemon;
    DaemonRef m_server;
};
