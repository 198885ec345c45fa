#include "host/hxlog.h"

bool IsLogLevelEnabled(unsigned short) { return true; }
void DoLog2(unsigned short, const char*, const char*, unsigned short, const char*, const char16_t*, const char*) {}
HxLogHandler HxInstallLogHandler(HxLogHandler) { return {}; }
void HxSetMinimumLogLevel(unsigned short) {}
void HxSetLogFileName(const std::string&) {}
