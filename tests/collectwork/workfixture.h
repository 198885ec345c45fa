#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/collecttask.h"
#include "fakehost.h"
#include "logcapture.h"
#include "scriptedserver.h"
#include "tempdir.h"
#include "zentucollectwork.h"

// Texts in failure messages as text, not as UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Reaches the orchestrator's private steps that no public path can drive
// with every value.
struct ZentuCollectWorkTestAccess {
    static void taskErrorFeedback(ZentuCollectWork& work, const QString& logId, int status)
    {
        work._taskErrorFeedback(logId, static_cast<TaskStatus>(status));
    }
    static void reportData(ZentuCollectWork& work, const QString& taskId, int status)
    {
        work.reportData(taskId, static_cast<TaskStatus>(status));
    }
    static CollectConfig& collectConfig(ZentuCollectWork& work) { return work.m_collectConfig; }
};

// One status record as the data-report service received it.
struct StatusRecord {
    QString text;    // the JSON text as sent
    QString taskId;
    int status = -1;
};

// A private host home, the fake host as service root, a scripted log API and
// storage server, a log capture and one orchestrator (not started).
class WorkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static CollectTask task(const QString& taskId, const QString& logId, const QList<QString>& files = {},
                            int size = 0);
    // A file with `bytes` in the home folder.
    QString makeFile(const QString& name, const QByteArray& bytes = QByteArray("data"));
    // Texts logged by the given functions of the orchestrator, in order.
    QStringList linesOf(std::initializer_list<const char*> functions) const;
    // Every status record sent, in order; each one also checked for its
    // three calls (begin, add, send) with the event id and product key.
    QList<StatusRecord> statusRecords() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // "/1.0/report/fail?data=" and the encoding of the text.
    static std::string feedbackTarget(const QString& json);

    // Makes the orchestrator run `taskId` from a stored archive: the resume
    // file names it, the upload resumes and the storage says the archive is
    // stored whole, so the upload finishes and the result report follows
    // with `reportAnswers`. Returns the archive path.
    QString runStoredArchiveTask(const QString& taskId, const QString& logId,
                                 std::vector<ScriptedAnswer> reportAnswers);
    // Makes the orchestrator run `taskId` from a stored archive with an
    // upload that stalls (the token is refused). Returns the archive path.
    QString runStalledUploadTask(const QString& taskId, const QString& logId);

    static ScriptedAnswer json(const std::string& body, int status = 200);

    TempHome home;
    FakeHost host;
    ScriptedServer server;
    LogCapture log;
    std::unique_ptr<ZentuCollectWork> work;
};
