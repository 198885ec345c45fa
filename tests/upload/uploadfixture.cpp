/*
 * Points the upload code at one local scripted server, which plays the token endpoint and the
 * storage, and records what the upload does. SetUp redirects the hosts through environment
 * variables and clears state kept between uploads, so it has to run before an upload starts. A
 * test then takes happyScript, changes the answers it cares about, hands them to play, creates the
 * file with archive and starts an object from makeUpload. Afterwards it waits with waitFinished or
 * waitQuiet and compares the recorded requests, log lines and finish signals.
 */
#include "uploadfixture.h"

#include <QObject>

#include "hostservices.h"
#include "resumestate.h"
#include "upload/arkoupload.h"
#include "utils/collectclock.h"

const char* const UploadFixture::kTicket = "12345.1700000600.0123abcdef";

void UploadFixture::SetUp()
{
    qputenv("ZENTU_COLLECT_LOG_API", server.baseUrl().toUtf8());
    qputenv("ZENTU_COLLECT_UPLOAD_HOST", QByteArray::fromStdString(server.host()));
    qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", QByteArray::fromStdString(server.host()));
    // Unset so that a value from the environment the tests were started in cannot change the
    // scheme of the storage URLs.
    qunsetenv("ZENTU_COLLECT_STORAGE_SCHEME");
    // An upload id saved by an earlier test would otherwise be there for this one to resume.
    resetResumeStateForTests();
    fake.setTicket(QString::fromLatin1(kTicket).toStdWString());
    HostServices::setRoot(fake.root());
    // Leaves the token throttle window of whatever ran before in this process.
    CollectClock::advanceForTests(301 * 1000);
}

void UploadFixture::TearDown()
{
    // The fake host is a member and is destroyed after TearDown, so its root is taken back while
    // it still exists.
    HostServices::setRoot(nullptr);
    resetResumeStateForTests();
    qunsetenv("ZENTU_COLLECT_LOG_API");
    qunsetenv("ZENTU_COLLECT_UPLOAD_HOST");
    qunsetenv("ZENTU_COLLECT_DOWNLOAD_HOST");
}

// The token goes into the JSON text unescaped, so a quote or backslash in it has to be escaped by
// the caller.
std::string UploadFixture::tokenAnswer(const std::string& token)
{
    return "{\"data\":{\"code\":1,\"token\":{\"token\":\"" + token + "\",\"expire\":600}}}";
}

std::string UploadFixture::initiateAnswer(const std::string& uploadId, const std::string& zone)
{
    return "{\"uploadid\":\"" + uploadId + "\",\"chunk\":\"2097152\",\"zone\":\"" + zone + "\"}";
}

std::string UploadFixture::initiateAnswer(const std::string& uploadId) const
{
    return initiateAnswer(uploadId, server.host());
}

StorageScript UploadFixture::happyScript() const
{
    StorageScript s;
    // The tokens differ so that a test can tell from a request's header which token it was sent
    // with. The last answer repeats, so a sixth token request gets TOKEN-5 again.
    for (int i = 1; i <= 5; ++i)
        s.token.push_back(answer(200, tokenAnswer("TOKEN-" + std::to_string(i))));
    s.initiate = {answer(200, initiateAnswer("U1"))};
    s.part = {answer(200, "{}")};
    s.complete = {answer(200, "{\"filestatus\":\"0\"}")};
    s.fileInformation = {answer(200, "{\"filestatus\":\"1\"}")};
    // Part 0 counts as stored, so an upload that asks goes on with part 1.
    s.lastPart = {answer(200, "{\"partnumber\":\"0\"}")};
    return s;
}

// The storage routes share one path and are told apart by method and a piece of the query.
// "uploads" and "uploadid=" keep the two POST requests separate, as neither text contains the
// other.
void UploadFixture::play(const StorageScript& s, const std::string& name)
{
    const std::string path = "/" + name;
    if (!s.token.empty())
        server.script({"GET", "/1.0/check/getToken", ""}, s.token);
    if (!s.initiate.empty())
        server.script({"POST", path, "uploads"}, s.initiate);
    if (!s.complete.empty())
        server.script({"POST", path, "uploadid="}, s.complete);
    if (!s.part.empty())
        server.script({"PUT", path, "partnumber="}, s.part);
    if (!s.fileInformation.empty())
        server.script({"GET", path, "fileinformation"}, s.fileInformation);
    if (!s.lastPart.empty())
        server.script({"GET", path, "getlastpart"}, s.lastPart);
}

QString UploadFixture::archive(qint64 size, const QString& name)
{
    const QString path = dir.file(name);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The path is returned even if writing failed.
    EXPECT_TRUE(writePatternFile(path, size));
    return path;
}

void UploadFixture::writeResumeState(const QString& uploadId, const QString& chunk,
                                     const QString& zone)
{
    setResumeValue(QStringLiteral("uploadId"), uploadId);
    setResumeValue(QStringLiteral("chunk"), chunk);
    setResumeValue(QStringLiteral("zone"), zone);
}

std::unique_ptr<ArkoUpload> UploadFixture::makeUpload()
{
    auto upload = std::make_unique<ArkoUpload>();
    // The lambda holds the fixture's pointer, and the upload as context ends the connection when
    // it is destroyed. The upload must therefore not outlive the fixture.
    QObject::connect(upload.get(), &ArkoUpload::signalArkoUploadFinished, upload.get(),
                     [this](const QString& file, const QString& url) {
                         finished.append(qMakePair(file, url));
                     });
    return upload;
}

std::vector<RecordedRequest> UploadFixture::storageRequests() const
{
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests()) {
        if (r.path != "/1.0/check/getToken")
            out.push_back(r);
    }
    return out;
}

std::vector<RecordedRequest> UploadFixture::tokenRequests() const
{
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests()) {
        if (r.path == "/1.0/check/getToken")
            out.push_back(r);
    }
    return out;
}

std::vector<RecordedRequest> UploadFixture::requestsLike(const std::string& method,
                                                         const std::string& query) const
{
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests()) {
        if (r.method == method && r.query.find(query) != std::string::npos)
            out.push_back(r);
    }
    return out;
}

QStringList UploadFixture::uploadLines() const
{
    QStringList out;
    for (const CapturedLog& r : logs.records()) {
        // rfind from position 0 is a test for the prefix, so the lines of ZoneUploadThread::run
        // are left out.
        if (r.function.rfind("ArkoUpload::", 0) == 0)
            out.append(QString::fromStdString(r.function) + QStringLiteral(" | ") + r.text);
    }
    return out;
}

void UploadFixture::settle(int ms)
{
    waitUntil([] { return false; }, ms);
}

bool UploadFixture::waitFinished(int count, int timeoutMs)
{
    // `finished` is not cleared between uploads, so a test that runs a second one has to wait for
    // a count of 2.
    return waitUntil([&] { return finished.size() >= count; }, timeoutMs);
}

// Returns true after a 300 ms window without a new request. If 3 requests were awaited and a
// fourth arrives during the window, another full window follows.
bool UploadFixture::waitQuiet(size_t count)
{
    if (!server.waitForRequests(count))
        return false;
    size_t seen = server.requestCount();
    for (;;) {
        settle(300);
        const size_t now = server.requestCount();
        if (now == seen)
            return true;
        seen = now;
    }
}
