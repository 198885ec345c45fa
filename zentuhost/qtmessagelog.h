#pragma once

// Qt's own messages (qWarning and categories such as the HTTP facility's
// "zentu.hxui.http", which says why a TLS peer was not accepted) go to the
// host's log sink, zentu.log, rather than to a standard error nobody reads.

void installQtMessageLog();
