#pragma once

// The host's logging sink. The default sink writes one line per record to a
// file in the host's log folder; a handler can be installed in its place (as
// qInstallMessageHandler works), which is how tests capture records.

#include <functional>
#include <string>

#include "host/hxexport.h"

HX_EXPORT bool IsLogLevelEnabled(unsigned short level);

// `text` is a zero-terminated UTF-16 text (may be empty, never null).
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
// handler; an empty handler restores the default file sink.
HX_EXPORT HxLogHandler HxInstallLogHandler(HxLogHandler handler);

// Records of a level below `level` are disabled (default 0: all enabled).
HX_EXPORT void HxSetMinimumLogLevel(unsigned short level);

// Name of the default sink's file inside the log folder (default "zentu.log").
HX_EXPORT void HxSetLogFileName(const std::string& name);
