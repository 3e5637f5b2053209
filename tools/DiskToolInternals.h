/*
 * Declares what the DiskTool command files share; the definitions are in DiskToolInternals.cpp and
 * in the files that the section comments name.
 */
#pragma once

// What the commands of DiskTool, each in a file of its own, share.

#include "AttachmentRecord.h"
#include "ChildProcess.h"
#include "DiskHeaders.h"
#include "PlistNode.h"
#include "ToolError.h"
#include "ToolSettings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

// Only named here, because the declarations take it by reference.
class Secret;

namespace disktool {

// Every check reports failure by throwing ToolError::plain with the text; [[noreturn]] lets
// callers put it where a value would otherwise have to be returned.
[[noreturn]] inline void fail(const std::string &text) { throw ToolError::plain(text); }

std::optional<std::pair<int, bool>> parseDevice(std::string name);
std::string canonical(const std::string &path);
std::string parentFolder(const std::string &path);
std::string systemText(int error);

struct stat statImage(const std::string &path);
LuksHeader requireLuks1(const std::string &path);
void requireFuse();

std::string reasonOf(const ChildResult &result);
[[noreturn]] void helperFailed(const ChildResult &result, const std::string &what);

// DiskToolPassword.cpp
void requireNewPassword(std::string_view password);
void checkPassword(const std::string &path, const Secret &password);
std::string kdfOption(const ToolSettings &settings);
std::string kdfValue(const ToolSettings &settings);

// DiskToolCheck.cpp
bool checkVolume(const std::string &device);

PlistNode systemEntities(const AttachmentRecord &record, bool mounted);
void print(const PlistNode &node);

} // namespace disktool
