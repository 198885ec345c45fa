#pragma once

// "com.zentu.mainframeservice": the client's statistics channel. Each
// completed sequence BeginReport / AddReportText / SendReport on one event id
// appends one JSON line to "datareport.jsonl" in the business folder:
//
//   {"eventId":"20016125","productKey":"pczentu","text":{...},"time":"..."}
//
// "text" holds the record itself when it is JSON (members in their order),
// else the record as a string.

#include <QString>

#include <map>
#include <mutex>
#include <string>

#include "hxrefcounted.h"

class DataReportService : public HxRefCounted<hx::IZentuDataReport> {
public:
    static constexpr const char* kFileName = "datareport.jsonl";

    // `filePath`: the JSONL file the records are appended to.
    explicit DataReportService(QString filePath);

    void BeginReport(const char* eventId, const std::wstring& productKey) override;
    void AddReportText(const char* eventId, const std::string& text) override;
    void SendReport(const char* eventId) override;

    const QString& filePath() const { return m_filePath; }

private:
    struct PendingRecord {
        std::string productKey;
        std::string text;
    };

    bool appendLine(const std::string& line);

    const QString m_filePath;
    std::mutex m_mutex;
    std::map<std::string, PendingRecord> m_pending;
};
