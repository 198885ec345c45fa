#pragma once

// Per-user folders and the machine id of the host framework. Folders live
// under $ZENTU_HOME when it is set, else in the XDG folders
// (~/.local/share/zentu/{log,update,business}, ~/.cache/zentu/temp); each is
// created with mode 0700 when missing.

#include <string>

#include "hx/hxexport.h"

namespace HxUtility {
namespace AppDataPath {

HX_EXPORT std::wstring GetLogPath();
HX_EXPORT std::wstring GetUpdatePath();
HX_EXPORT std::wstring GetBusinessPath();
HX_EXPORT std::wstring GetTempPathW();
// Private folder for lock files: $ZENTU_HOME/run when ZENTU_HOME is set, else
// $XDG_RUNTIME_DIR/zentu, else ~/.local/share/zentu/run (mode 0700).
HX_EXPORT std::wstring GetRuntimePath();

} // namespace AppDataPath

namespace minfo {

// A stable application-specific hash of /etc/machine-id as hex text (never
// the raw id).
HX_EXPORT std::string getMid();

} // namespace minfo
} // namespace HxUtility
