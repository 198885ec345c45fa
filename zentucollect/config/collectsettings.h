#pragma once

// Built-in settings of the component. Each has a default fixed at build time
// and can be overridden by the environment variable of the same name; the
// component reads no configuration file.

#include <QString>

namespace CollectSettings {

// ZENTU_COLLECT_LOG_API: base URL of the log API server, with its scheme.
QString logApiBaseUrl();
// ZENTU_COLLECT_UPLOAD_HOST: storage host (with optional port) of initiates.
QString uploadHost();
// ZENTU_COLLECT_DOWNLOAD_HOST: storage host of file information and downloads.
QString downloadHost();
// ZENTU_COLLECT_STORAGE_SCHEME: "http" or "https" for every storage URL.
QString storageScheme();
// ZENTU_COLLECT_CA_FILE: CA file for https peers (empty: the system store).
QString caFile();
// Gives caFile() to both HTTP clients of the framework (the facility and the
// part client), so every https request of the component verifies its peer
// against it. Called at every start: the setting may change between runs.
void applyCaFile();
// ZENTU_COLLECT_PELL_PRODUCT: product name handed to the secondary collector.
QString pellProductName();
// ZENTU_COLLECT_PELL_APP_ID: service-connection application id of the
// secondary collector.
unsigned int pellAppId();
// ZENTU_COLLECT_UPLOAD_RETRY_LIMIT: seconds of the component's clock after
// which an upload that keeps failing gives up (default one day).
qint64 uploadRetryLimitSeconds();
// ZENTU_COLLECT_WHOLE_ENTRY_KIB: archive entries up to this size (KiB) are
// read whole and deflated in one call; larger ones stream through a 1 MiB
// buffer. Kept within 0 (always stream) and 65,536 (64 MiB) so the memory of
// packing stays bounded.
qint64 wholeEntryMaxBytes();

} // namespace CollectSettings
