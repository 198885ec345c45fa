#pragma once

// The host's logging sink. The default sink writes one line per record to a
// file in the host's log folder; a handler can be installed in its place (as
// qInstallMessageHandler works), which is how tests capture records.
//
// The default sink's line, in UTF-8, local time with its offset:
//   2024-05-01T12:34:56.789+02:00 <thread id> <level> <module> <source>:<line> <function> <text>
// Control characters, backslashes and the Unicode line separators in the
// fields are written as escapes (\n, \r, \t, \\, \xHH, \uHHHH), so a text that
// came from outside can never start a line of its own.
//
// The log folder is the one libhxutility names (this library sits below it
// and cannot ask it): $ZENTU_HOME/log when ZENTU_HOME is set, else
// $XDG_DATA_HOME/zentu/log (when that is absolute), else
// ~/.local/share/zentu/log; missing folders are created with mode 0700 and
// the file with 0600. The folder is worked out for every record, so a change
// of ZENTU_HOME takes effect at once; HxSetLogFolder fixes another folder.

#include <cstdint>
#include <functional>
#include <string>

#include "hx/hxexport.h"

HX_EXPORT bool IsLogLevelEnabled(unsigned short level);

// `text` is a zero-terminated UTF-16 text (may be empty; null counts as empty).
HX_EXPORT void DoLog2(unsigned short level, const char* module, const char* sourceFile,
                      unsigned short line, const char* function, const char16_t* text,
                      const char* moduleFileName);

struct HxLogMessage {
    unsigned short level = 0;
    std::string module;
    std::string sourceFile;
    unsigned short line = 0;
    std::string function;
    std::u16string text;
    std::string moduleFileName;
};

using HxLogHandler = std::function<void(const HxLogMessage&)>;

// Installs `handler` in place of the current one and returns the previous
// handler; an empty handler restores the default file sink. An installed
// handler receives every DoLog2 call, also those of disabled levels (whose
// text is empty); the default sink writes enabled levels only. The handler
// runs on the logging thread with no lock held and may still be running on
// another thread when the call that replaced it returns, so whatever it uses
// must outlive that (hold it through a shared_ptr).
HX_EXPORT HxLogHandler HxInstallLogHandler(HxLogHandler handler);

// The levels the host uses; the component writes every record at 1 (info).
inline constexpr unsigned short kHxLogDebug = 0;
inline constexpr unsigned short kHxLogInfo = 1;
inline constexpr unsigned short kHxLogWarning = 2;
inline constexpr unsigned short kHxLogError = 3;
inline constexpr unsigned short kHxLogOff = 0xFFFF;

// Records of a level below `level` are disabled (default 0: all enabled).
HX_EXPORT void HxSetMinimumLogLevel(unsigned short level);

// "debug", "info", "warning", "error" or "off" to its level; false for
// any other text.
HX_EXPORT bool HxParseLogLevel(const std::string& text, unsigned short* level);

// Lines to standard error instead of the file (for the journal under systemd).
HX_EXPORT void HxSetLogToStandardError(bool on);

// Rotation of the sink's file by size: before a line would take it past
// `maxBytes` it becomes name.1 (name.1 becomes name.2, ...; `keep` older
// files stay, the oldest is dropped). 0 bytes: no rotation (the default).
HX_EXPORT void HxSetLogRotation(std::uint64_t maxBytes, unsigned keep);

// Name of the default sink's file inside the log folder (default "zentu.log").
HX_EXPORT void HxSetLogFileName(const std::string& name);

// Folder of the default sink's file; empty returns to the rule above.
HX_EXPORT void HxSetLogFolder(const std::string& folder);

// The file the default sink writes to now (folder and name joined; "-" for
// standard error).
HX_EXPORT std::string HxLogFilePath();
