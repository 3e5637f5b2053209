#pragma once

#include "AttachmentRecord.h"
#include "StateStore.h"
#include "ToolSettings.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

class Secret;
class StateStore;

// The commands of our diskutil and hdiutil: exactly the command lines the
// disk image service runs, over LUKS1 images opened with cryptsetup, our
// vault-volumed, vault-blockd and e2fsprogs.
class DiskTool
{
public:
    explicit DiskTool(ToolSettings settings);
    ~DiskTool();

    // Runs one command line of `tool` ("diskutil" or "hdiutil"); prints the
    // result on standard output and a failure as one line on standard error.
    // Returns the exit status.
    int run(const std::string &tool, const std::vector<std::string> &arguments);

private:
    void create(std::int64_t size, const std::string &volumeName, const std::string &path, const Secret &password);
    void imageInfo(const std::string &path);
    void attach(const std::string &mountPoint, const std::string &path, const Secret &password);
    void eject(const std::string &disk);
    void changePassword(const std::string &path, const Secret &passwords);
    void resizeLimits(const std::string &path, const Secret &password);
    void resize(std::int64_t size, const std::string &path, const Secret &password);
    void volumeInfo(const std::string &device);
    void isEncrypted(const std::string &path);
    void listImages();

    StateStore &store();
    // The attachments that stand, after dropping the stale ones; call with the
    // store locked. `includeBusy` adds records another run is working on.
    std::vector<AttachmentRecord> attachments(bool includeBusy);
    // Stops whatever of an attachment still runs and forgets it.
    void dismantle(const AttachmentRecord &record);
    // Gives `record` the smallest free disk number from 4 up and saves it;
    // the number stays claimed while the returned lock is held. Call with the
    // store locked.
    FileLock claimDisk(AttachmentRecord &record, const struct stat &image);

    ToolSettings m_settings;
    std::unique_ptr<StateStore> m_store;
};
