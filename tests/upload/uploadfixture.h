#pragma once

// A whole upload against a scripted server that plays both the log API
// server (token endpoint) and the object storage, with a fake host for the
// login ticket service and a captured log.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakehost.h"
#include "logcapture.h"
#include "scriptedserver.h"
#include "tempdir.h"
#include "uploadtestutil.h"

class ArkoUpload;

// Answers per storage request, consumed in order (the last one repeats).
// An empty list leaves the route unscripted (404).
struct StorageScript {
    std::vector<ScriptedAnswer> token;
    std::vector<ScriptedAnswer> initiate;
    std::vector<ScriptedAnswer> part;
    std::vector<ScriptedAnswer> complete;
    std::vector<ScriptedAnswer> fileInformation;
    std::vector<ScriptedAnswer> lastPart;
};

class UploadFixture : public ::testing::Test {
protected:
    static const char* const kTicket;

    void SetUp() override;
    void TearDown() override;

    // {"data":{"code":1,"token":{"token":"<token>","expire":600}}}
    static std::string tokenAnswer(const std::string& token);
    // {"uploadid":"<id>","chunk":"2097152","zone":"<zone>"}
    static std::string initiateAnswer(const std::string& uploadId, const std::string& zone);
    std::string initiateAnswer(const std::string& uploadId) const;
    // An upload that succeeds at every step (tokens TOKEN-1, TOKEN-2, ...).
    StorageScript happyScript() const;
    void play(const StorageScript& script, const std::string& name = "a.7z");

    // An archive of `size` pattern bytes in the test's folder.
    QString archive(qint64 size, const QString& name = QStringLiteral("a.7z"));
    void writeResumeState(const QString& uploadId, const QString& chunk, const QString& zone);

    // A new upload object whose finish signals are recorded in `finished`.
    std::unique_ptr<ArkoUpload> makeUpload();

    // Requests to the storage routes (everything but the token endpoint).
    std::vector<RecordedRequest> storageRequests() const;
    std::vector<RecordedRequest> tokenRequests() const;
    // Requests whose method is `method` and whose query contains `query`.
    std::vector<RecordedRequest> requestsLike(const std::string& method,
                                              const std::string& query) const;
    // "function | text" of every record of ArkoUpload's own functions.
    QStringList uploadLines() const;
    // Spins the event loop for `ms` (to show that nothing more happens).
    static void settle(int ms = 300);
    bool waitFinished(int count = 1, int timeoutMs = 15000);
    // Waits until `count` requests arrived, then until nothing has come for a
    // while.
    bool waitQuiet(size_t count);

    TempHome home;
    TempDir dir;
    ScriptedServer server;
    FakeHost fake;
    LogCapture logs;
    QList<QPair<QString, QString>> finished;
};
