#pragma once

#include "DaemonRef.h"

#include <string>
#include <string_view>

// The decrypted payload of a LUKS1 image as one file, "<folder>/volume":
// vault-blockd (installed beside this tool) unwraps the volume key with the
// password it reads from an inherited pipe on descriptor 3 (one key
// derivation) and serves the file from a FUSE mount at the folder.
class BlockView
{
public:
    // Starts the view and waits until it serves. `persistent` views outlive
    // the tool (attach); the others end with it (create, resize). Fails with
    // "incorrect passphrase" for a wrong password, and with the daemon's own
    // message otherwise; nothing stays mounted then.
    static BlockView start(const std::string &image, const std::string &folder, std::string_view password,
                           bool persistent);

    // Unmounts the view of `folder` and waits for its daemon to end; `force`
    // detaches it lazily even when something still holds it. Throws ToolError
    // when it stays mounted.
    static void stop(const std::string &folder, const DaemonRef &daemon, bool force);

    static std::string deviceIn(const std::string &folder) { return folder + "/volume"; }
    // Mounted at `folder` and its daemon running.
    static bool isServing(const std::string &folder, const DaemonRef &daemon);

    const std::string &folder() const { return m_folder; }
    std::string device() const { return deviceIn(m_folder); }
    const DaemonRef &daemon() const { return m_daemon; }

    void stop(bool force) const { stop(m_folder, m_daemon, force); }
    // Still there: a program that used it may have failed because it ended.
    bool serves() const { return isServing(m_folder, m_daemon); }

private:
    std::string m_folder;
    DaemonRef m_daemon;
};
