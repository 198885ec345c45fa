// The multipart upload against a scripted storage service and token endpoint:
// the requests of each step, exactly as sent, the resume paths, the refusals
// that fetch a new token, the throttle, and the retries of failed steps.

#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QMetaMethod>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "resumestate.h"
#include "upload/arkoupload.h"
#include "uploadfixture.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"

namespace {

// The part size is 2 MiB, the same number the resume file keeps as "chunk". The 5000000-byte
// archive used in many tests splits into two full parts and a rest of 5000000 - 2 * 2097152 =
// 805696 bytes. The type is qint64 so that part * kPart is computed in 64 bits.
constexpr qint64 kPart = 2097152;

// The names among `names` that `request` carries, in the order it sent them.
std::vector<std::string> orderOf(const RecordedRequest& request,
                                 const std::vector<std::string>& names)
{
    // The outer loop runs over the request's headers, so the result follows the order on the wire
    // while keeping the spelling given in `names`. A header sent twice shows up twice and a
    // missing one not at all, so one comparison checks presence, count and order.
    std::vector<std::string> out;
    for (const auto& header : request.headers) {
        for (const std::string& name : names) {
            if (QString::fromStdString(header.first).compare(QString::fromStdString(name),
                                                             Qt::CaseInsensitive) == 0)
                out.push_back(name);
        }
    }
    return out;
}

std::vector<std::string> targetsOf(const std::vector<RecordedRequest>& requests)
{
    // One string per request, such as "PUT /a.7z?partnumber=0&uploadid=U1", in the order of the
    // list passed in. Comparing the whole list catches an extra, missing or reordered request in
    // one check.
    std::vector<std::string> out;
    for (const RecordedRequest& r : requests)
        out.push_back(r.method + " " + r.target);
    return out;
}

using ArkoUploadTest = UploadFixture;

// The initiate answer's values go to the resume file through the settings
// object's waiting lock, and the write syncs the file to the disk: however
// long that takes (here another holder of the lock), the owner's thread goes
// on, and no part goes out before the values are written.
TEST_F(ArkoUploadTest, ResumeWriteThatWaitsHoldsUpThePartsButNotTheOwnersThread)
{
    const QString file = archive(5000000);
    play(happyScript());
    // The lock file lies beside the resume file, and QLockFile can't create it in a folder that
    // doesn't exist. tryLock(0) doesn't wait: the lock must be in the test's hands before the
    // upload starts, or the write could slip through first.
    ASSERT_TRUE(FileUtil::MakeFileDir(ResumeState::sharedFilePath()));
    QLockFile held(ResumeState::sharedFilePath() + QStringLiteral(".lock"));
    ASSERT_TRUE(held.tryLock(0));
    // Let go as soon as the owner's thread has shown it is free; a thread
    // held up in the write ends the test after 10 s instead of hanging it.
    std::mutex mutex;
    std::condition_variable wake;
    bool letGo = false;
    std::atomic<bool> heldUntilTheEnd{false};
    // wait_for returns the predicate's value: false means that 10 s went by without release(). The
    // flag is set before the unlock, so once a write held up on the owner's thread gets through,
    // the flag is already true.
    std::thread holder([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!wake.wait_for(lock, std::chrono::seconds(10), [&] { return letGo; }))
            heldUntilTheEnd = true;
        held.unlock();
    });
    // The inner block gives the mutex back before join(). The holder must take the mutex again to
    // come out of wait_for, so joining with it still held would block both threads for good.
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
        }
        wake.notify_one();
        holder.join();
    };
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, false));

    // The owner's thread has handled the initiate answer and gone on to the
    // parts while the lock is still held.
    const bool wentOn = waitUntil([&] { return !logs.textsOf("ArkoUpload::uploadZoneData").isEmpty(); }, 15000);
    // Both values are read before release(). Afterwards the waiting write goes through and parts
    // may go out, so a later look could find PUTs that were rightly sent. The 15 s wait above is
    // longer than the holder's 10 s, so a blocked owner's thread comes free and is reported by
    // whileHeld.
    const bool whileHeld = !heldUntilTheEnd;
    const std::vector<std::string> beforeTheWrite = targetsOf(storageRequests());
    release();
    ASSERT_TRUE(wentOn);
    EXPECT_TRUE(whileHeld) << "the owner's thread waited for the resume write";
    // uploadZoneData has logged its line by now, yet the storage service has seen just the
    // initiate request: the wait lies between that step and the first PUT.
    EXPECT_EQ(beforeTheWrite, (std::vector<std::string>{"POST /a.7z?uploads"}));

    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(storageRequests().size(), 5u);
    EXPECT_EQ(resumeValue("uploadId"), "U1");
    EXPECT_EQ(resumeValue("chunk"), "2097152");
    EXPECT_EQ(resumeValue("zone"), QString::fromStdString(server.host()));
}

// Follows one upload through ticket, token, initiate, three parts and complete. A step starts from
// the answer to the one before it, so the request list and the log list below both have a fixed
// order.
TEST_F(ArkoUploadTest, WholeUploadSendsEveryRequestExactly)
{
    const QString file = archive(5000000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    EXPECT_TRUE(upload->isWorking());
    ASSERT_TRUE(waitFinished());

    EXPECT_FALSE(upload->isWorking());
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].first, file);
    EXPECT_EQ(finished[0].second,
              QStringLiteral("http://%1/a.7z").arg(QString::fromStdString(server.host())));

    // The data parameter is the percent-encoded JSON {"fileName":"a.7z"}. kTicket is compared as
    // it stands, which works as long as it has no character that percent-encoding changes;
    // OutsideTextsAreEncodedInTheirRequests covers a ticket that has some.
    const auto tokens = tokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].method, "GET");
    EXPECT_EQ(tokens[0].target, std::string("/1.0/check/getToken?appId=1004&data=") +
                                    "%7B%22fileName%22%3A%22a.7z%22%7D&sign=" + kTicket);

    const auto storage = storageRequests();
    EXPECT_EQ(targetsOf(storage), (std::vector<std::string>{
                                      "POST /a.7z?uploads",
                                      "PUT /a.7z?partnumber=0&uploadid=U1",
                                      "PUT /a.7z?partnumber=1&uploadid=U1",
                                      "PUT /a.7z?partnumber=2&uploadid=U1",
                                      "POST /a.7z?uploadid=U1",
                                  }));
    // An ASSERT, since storage[0] to storage[4] are read below and a shorter list would be read
    // past its end.
    ASSERT_EQ(storage.size(), 5u);
    const RecordedRequest& initiate = storage[0];
    EXPECT_EQ(orderOf(initiate, {"Host", "Authorization", "Content-Type"}),
              (std::vector<std::string>{"Host", "Authorization", "Content-Type"}));
    EXPECT_EQ(initiate.header("Host"), server.host());
    EXPECT_EQ(initiate.header("Content-Type"), "application/x-7z-compressed");
    const QByteArray bytes = patternBytes(5000000);
    // storage[0] is the initiate request, so part n is at index 1 + n. Part 2 starts at 2 *
    // 2097152 = 4194304, and mid() cuts it at the end of the data, which leaves 805696 bytes.
    for (int part = 0; part < 3; ++part) {
        SCOPED_TRACE(part);
        EXPECT_EQ(QByteArray::fromStdString(storage[1 + part].body), bytes.mid(part * kPart, kPart));
    }
    EXPECT_EQ(storage[3].body.size(), 805696u);
    const RecordedRequest& complete = storage[4];
    EXPECT_EQ(complete.body, "{\"partcount\":3}");
    EXPECT_EQ(orderOf(complete, {"Authorization", "Content-Type"}),
              (std::vector<std::string>{"Authorization", "Content-Type"}));
    EXPECT_EQ(complete.header("Content-Type"), "application/x-7z-compressed");
    for (const RecordedRequest& r : storage)
        EXPECT_EQ(r.header("Authorization"), "TOKEN-1") << r.target;

    // The resume values are still there after the finish; a successful upload doesn't clear them.
    EXPECT_EQ(resumeValue("uploadId"), "U1");
    EXPECT_EQ(resumeValue("chunk"), "2097152");
    EXPECT_EQ(resumeValue("zone"), QString::fromStdString(server.host()));

    const QString f = file;
    // uploadLines() joins function and text with " | ". The token is blanked in the logged JSON,
    // though the requests carried TOKEN-1. Three parts give four uploadZoneData lines: the call
    // with part number 3 has nothing left to send and leads to reportFinshUpload.
    EXPECT_EQ(uploadLines(),
              (QStringList{
                  "ArkoUpload::startUpload | start upload, file: " + f + ", bResume: false",
                  "ArkoUpload::getTicketForToken | getTicketForToken: initZoneUpload, force: true",
                  "ArkoUpload::getTicketForToken | doGetTicket: 1",
                  "ArkoUpload::slotGetUploadToken | jsonBytes: "
                  "{\"data\":{\"code\":1,\"token\":{\"token\":\"\",\"expire\":600}}}",
                  "ArkoUpload::slotGetUploadToken | slotGetUploadToken success, "
                  "m_methodAfterToken = [initZoneUpload]",
                  "ArkoUpload::initZoneUpload | initZoneUpload m_file=[" + f + "]",
                  "ArkoUpload::uploadZoneData | uploadZoneData m_file=[" + f + "], m_partNumber=[0]",
                  "ArkoUpload::uploadZoneData | uploadZoneData m_file=[" + f + "], m_partNumber=[1]",
                  "ArkoUpload::uploadZoneData | uploadZoneData m_file=[" + f + "], m_partNumber=[2]",
                  "ArkoUpload::uploadZoneData | uploadZoneData m_file=[" + f + "], m_partNumber=[3]",
                  "ArkoUpload::reportFinshUpload | reportFinshUpload m_file=[" + f +
                      "], m_partNumber=[3]",
              }));
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves out
    // lines logged by other classes, such as ZoneUploadThread.
    for (const CapturedLog& r : logs.records()) {
        if (r.function.rfind("ArkoUpload::", 0) == 0) {
            EXPECT_EQ(r.source, "upload/arkoupload");
            EXPECT_EQ(r.level, 1);
        }
    }
    EXPECT_EQ(fake.ticketRequests(), (QList<std::uint32_t>{1}));
    // The login ticket service was taken for each use and given back.
    EXPECT_EQ(fake.liveReferences(), 0);
}

TEST_F(ArkoUploadTest, ArchiveOfWholePartsCompletesRightAfterItsLastPart)
{
    // 2 * 2097152 = 4194304 bytes leave no rest. The number of parts must come out as 2: one too
    // many would send an empty part 2 and a partcount of 3.
    const QString file = archive(2 * kPart);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitFinished());

    EXPECT_EQ(targetsOf(storageRequests()), (std::vector<std::string>{
                                                "POST /a.7z?uploads",
                                                "PUT /a.7z?partnumber=0&uploadid=U1",
                                                "PUT /a.7z?partnumber=1&uploadid=U1",
                                                "POST /a.7z?uploadid=U1",
                                            }));
    EXPECT_EQ(storageRequests().back().body, "{\"partcount\":2}");
    EXPECT_EQ(uploadLines().filter("m_partNumber=[2]").size(), 2); // the check, then complete
}

TEST_F(ArkoUploadTest, StartWhileWorkingIsRefusedAndAcceptedAgainAfterTheFinish)
{
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    // Drops the line of the accepted start, so that the one left is the refusal's.
    logs.clear();
    EXPECT_FALSE(upload->startUpload(file, false));
    EXPECT_EQ(logs.textsOf("ArkoUpload::startUpload"), QStringList{"m_bWorked: true"});
    ASSERT_TRUE(waitFinished());

    // waitFinished counts the finishes since the test began, so the second wait asks for 2. Two
    // initiate requests in all show that the refused start sent none of its own.
    EXPECT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitFinished(2));
    EXPECT_EQ(requestsLike("POST", "uploads").size(), 2u);
}

TEST_F(ArkoUploadTest, BothFinishesSignalWhileStillWorkingThenLeaveIt)
{
    // A receiver sees the upload still in progress during the emission and
    // idle once control is back.
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        const QString file = archive(1000);
        StorageScript script = happyScript();
        // With stored values and filestatus "0" the upload ends in the file query, without them in
        // the complete request. These are separate ways to the same signal, so both are run.
        if (resume) {
            writeResumeState("U0", "2097152", QString::fromStdString(server.host()));
            script.fileInformation = {answer(200, "{\"filestatus\":\"0\"}")};
        }
        play(script);
        auto upload = makeUpload();
        QList<bool> workingDuringSignal;
        // Sender and context are the same object on this thread, so the lambda runs inside the
        // emission. A queued call would see isWorking() after the step had returned.
        QObject::connect(upload.get(), &ArkoUpload::signalArkoUploadFinished, upload.get(),
                         [&] { workingDuringSignal.append(upload->isWorking()); });
        // `finished` keeps growing over both rounds: `before` is 0 in the first and 1 in the
        // second.
        const int before = finished.size();
        ASSERT_TRUE(upload->startUpload(file, resume));
        ASSERT_TRUE(waitFinished(before + 1));
        EXPECT_EQ(workingDuringSignal, QList<bool>{true});
        EXPECT_FALSE(upload->isWorking());
    }
}

// A renamed or retyped slot still compiles, but a call made by string then fails at run time.
// methodOffset() skips the inherited methods, so the lists hold each class's own ones in the order
// moc numbers them.
TEST(UploadMetaObject, MethodsAreInvokableByTheirNamesInTheirOrder)
{
    // The token exchange starts the steps by name, the HTTP facility calls
    // the completion slots by signature.
    const QMetaObject& meta = ArkoUpload::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).methodSignature());
    EXPECT_EQ(methods, (QStringList{"signalArkoUploadFinished(QString,QString)",
                                    "signalArkoUploadGaveUp(QString)",
                                    "slotGetLoginTicket(uint,std::wstring)",
                                    "slotGetUploadToken(bool)", "slotInitZoneUpload(bool)",
                                    "slotFinishZoneUpload(int,int)", "slotFinishUpload(bool)",
                                    "slotZoneNumber(bool)", "slotQueryFile(bool)",
                                    "initZoneUpload()", "uploadZoneData()", "reportFinshUpload()",
                                    "queryZoneNumber()", "queryFileIsUpload()"}));

    const QMetaObject& thread = ZoneUploadThread::staticMetaObject;
    QStringList signals_;
    for (int i = thread.methodOffset(); i < thread.methodCount(); ++i)
        signals_ << QString::fromLatin1(thread.method(i).methodSignature());
    EXPECT_EQ(signals_, (QStringList{"signalZoneUploadResult(int,int)", "signalZoneUploadResult(int)"}));
}

// --- resume ---------------------------------------------------------------

TEST_F(ArkoUploadTest, ResumeOfAStoredArchiveFinishesWithoutSendingAPart)
{
    // filestatus "0" in the file information means that the archive is already stored. The upload
    // then finishes from that single query, leaves the stored id U0 unused and reports the same
    // URL as a full upload.
    const QString file = archive(5000000);
    writeResumeState("U0", "2097152", QString::fromStdString(server.host()));
    StorageScript script = happyScript();
    script.fileInformation = {answer(200, "{\"filestatus\":\"0\",\"size\":\"5000000\"}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(upload->isWorking());
    EXPECT_EQ(finished[0].second,
              QStringLiteral("http://%1/a.7z").arg(QString::fromStdString(server.host())));

    const auto storage = storageRequests();
    EXPECT_EQ(targetsOf(storage), (std::vector<std::string>{"GET /a.7z?fileinformation"}));
    EXPECT_EQ(storage[0].header("Authorization"), "TOKEN-1");
    EXPECT_EQ(uploadLines(),
              (QStringList{
                  "ArkoUpload::startUpload | start upload, file: " + file + ", bResume: true",
                  "ArkoUpload::getTicketForToken | getTicketForToken: queryFileIsUpload, force: true",
                  "ArkoUpload::getTicketForToken | doGetTicket: 1",
                  "ArkoUpload::slotGetUploadToken | jsonBytes: "
                  "{\"data\":{\"code\":1,\"token\":{\"token\":\"\",\"expire\":600}}}",
                  "ArkoUpload::slotGetUploadToken | slotGetUploadToken success, "
                  "m_methodAfterToken = [queryFileIsUpload]",
                  "ArkoUpload::queryFileIsUpload | queryFileIsUpload m_file=[" + file + "]",
              }));
    // Keeps the event loop going a little longer, so that a part or complete request sent after
    // the finish signal would still be counted.
    settle(200);
    EXPECT_EQ(storageRequests().size(), 1u);
}

// One answer to the getlastpart query and the part the upload must go on with: one past the stored
// part, or 0 when the answer gives no usable number.
struct LastPartCase {
    const char* name;
    std::string answerBody;
    int firstPart;
};

class LastPartTest : public UploadFixture, public ::testing::WithParamInterface<LastPartCase> {};

TEST_P(LastPartTest, ResumeContinuesAfterTheLastStoredPart)
{
    const LastPartCase& c = GetParam();
    const qint64 size = 5 * kPart + 1000; // parts 0..5
    const QString file = archive(size);
    writeResumeState("U0", "2097152", QString::fromStdString(server.host()));
    StorageScript script = happyScript();
    script.lastPart = {answer(200, c.answerBody)};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());

    std::vector<std::string> expected = {"GET /a.7z?fileinformation", "GET /a.7z?getlastpart&uploadid=U0"};
    // For firstPart 5 just the 1000-byte rest goes out, for 0 the six parts from the beginning.
    // The partcount below is 6 either way, since it counts the parts of the archive and not those
    // sent in this run.
    for (int part = c.firstPart; part <= 5; ++part)
        expected.push_back("PUT /a.7z?partnumber=" + std::to_string(part) + "&uploadid=U0");
    expected.push_back("POST /a.7z?uploadid=U0");
    EXPECT_EQ(targetsOf(storageRequests()), expected);
    EXPECT_EQ(storageRequests().back().body, "{\"partcount\":6}");
    EXPECT_EQ(logs.textsOf("ArkoUpload::queryZoneNumber"), QStringList{"queryZoneNumber m_file=[" + file + "]"});
    EXPECT_EQ(logs.textsOf("ArkoUpload::uploadZoneData").first(),
              QStringLiteral("uploadZoneData m_file=[%1], m_partNumber=[%2]").arg(file).arg(c.firstPart));
}

// "four" and "fourAsNumber" show that the number is taken as a string or as a JSON number. "zero"
// differs from "absent": part 0 is a valid last part and leads to part 1, so 0 can't double as
// "none". "huge" has 20 digits and doesn't fit a 64-bit integer; it must count as unusable and not
// wrap round to some part.
INSTANTIATE_TEST_SUITE_P(
    Answers, LastPartTest,
    ::testing::Values(LastPartCase{"four", "{\"partnumber\":\"4\"}", 5},
                      LastPartCase{"fourAsNumber", "{\"partnumber\":4}", 5},
                      LastPartCase{"zero", "{\"partnumber\":\"0\"}", 1},
                      // No usable last part: nothing stored can be trusted, part 0 goes again.
                      LastPartCase{"absent", "{}", 0},
                      LastPartCase{"notANumber", "{\"partnumber\":\"x4\"}", 0},
                      LastPartCase{"negative", "{\"partnumber\":\"-1\"}", 0},
                      LastPartCase{"huge", "{\"partnumber\":\"99999999999999999999\"}", 0},
                      // An unreadable answer goes on from the current part.
                      LastPartCase{"notJson", "partnumber 4", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Resume values of which one is blank. A zone of HOST stands for the test server, whose address
// isn't known yet when the cases are listed; an empty zone has nothing to replace and stays empty.
struct IncompleteCase {
    const char* name;
    const char* uploadId;
    const char* chunk;
    const char* zone;
};

class IncompleteResumeTest : public UploadFixture,
                             public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteResumeTest, StartsANewMultipartUpload)
{
    const IncompleteCase& c = GetParam();
    const QString file = archive(1000);
    const QString zone = QString::fromUtf8(c.zone).replace("HOST", QString::fromStdString(server.host()));
    writeResumeState(c.uploadId, c.chunk, zone);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());

    // A resume was asked for, yet the first step is initZoneUpload and not queryFileIsUpload:
    // upload id, chunk and zone are of use only together. The new id U1 then replaces what the
    // file held.
    EXPECT_TRUE(logs.contains("getTicketForToken: initZoneUpload, force: true"));
    EXPECT_EQ(targetsOf(storageRequests()), (std::vector<std::string>{
                                                "POST /a.7z?uploads",
                                                "PUT /a.7z?partnumber=0&uploadid=U1",
                                                "POST /a.7z?uploadid=U1",
                                            }));
    EXPECT_EQ(resumeValue("uploadId"), "U1");
}

INSTANTIATE_TEST_SUITE_P(OneValueEmpty, IncompleteResumeTest,
                         ::testing::Values(IncompleteCase{"noUploadId", "", "2097152", "HOST"},
                                           IncompleteCase{"noChunk", "U0", "", "HOST"},
                                           IncompleteCase{"noZone", "U0", "2097152", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArkoUploadTest, ResumeWithoutAnyStateStartsANewUpload)
{
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(storageRequests().front().target, "/a.7z?uploads");
}

// The storage service no longer knows the stored id and answers 404 to the last-part query.
// Repeating that query wouldn't help, so a new multipart upload starts instead. The initiate
// answer gives U2, which tells the new parts and resume values apart from the old ones.
TEST_F(ArkoUploadTest, StaleUploadIdStartsOverAndReplacesTheResumeState)
{
    const QString file = archive(1000);
    writeResumeState("GONE", "2097152", QString::fromStdString(server.host()));
    StorageScript script = happyScript();
    script.lastPart = {answer(404, "{}")};
    script.initiate = {answer(200, initiateAnswer("U2"))};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());

    EXPECT_EQ(targetsOf(storageRequests()), (std::vector<std::string>{
                                                "GET /a.7z?fileinformation",
                                                "GET /a.7z?getlastpart&uploadid=GONE",
                                                "POST /a.7z?uploads",
                                                "PUT /a.7z?partnumber=0&uploadid=U2",
                                                "POST /a.7z?uploadid=U2",
                                            }));
    EXPECT_EQ(resumeValue("uploadId"), "U2");
}

// A 500 to the file query leads straight to a new upload. An answer of 200 that can't be read is
// handled differently: in the fileInformationNotJson case of RetryTest the same query is repeated.
TEST_F(ArkoUploadTest, FailedFileInformationStartsANewUpload)
{
    const QString file = archive(1000);
    writeResumeState("U0", "2097152", QString::fromStdString(server.host()));
    StorageScript script = happyScript();
    script.fileInformation = {answer(500, "{}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(storageRequests()[1].target, "/a.7z?uploads");
}

// --- refusals, new tokens and the throttle ----------------------------------

struct RefusalCase {
    const char* step;
    bool resume;
    const char* method; // the refused request
    // A piece of the query that picks out the refused request. "uploadid=" fits the complete
    // request but not "uploads", and the "&" after "partnumber=0" closes the number.
    const char* query;
    qint64 advanceSeconds; // time passed since the forced token request
    bool repeated;
};

class RefusalTest : public UploadFixture, public ::testing::WithParamInterface<RefusalCase> {};

// A 403 means that the token was refused. The step then asks for a new one without force, which is
// granted only if the last token request lies outside the 300 s window. The test runs each step on
// both sides of that limit.
TEST_P(RefusalTest, RefusedStepRunsAgainWithANewTokenOnlyOutsideTheThrottle)
{
    const RefusalCase& c = GetParam();
    const QString file = archive(5000000);
    if (c.resume)
        writeResumeState("U0", "2097152", QString::fromStdString(server.host()));
    StorageScript script = happyScript();
    const std::string step = c.step;
    // The refusal waits until the clock stands where the case puts it.
    ScriptedAnswer refusal = answer(403, "{}");
    refusal.held = true;
    // The last answer of a list also serves the requests after it, so {refusal, 200} is enough for
    // the repeated part 0 and for parts 1 and 2. initiate keeps its usual answer behind the
    // refusal, because that one carries the upload id.
    if (step == "initZoneUpload")
        script.initiate.insert(script.initiate.begin(), refusal);
    else if (step == "queryFileIsUpload")
        script.fileInformation = {refusal, answer(200, "{\"filestatus\":\"1\"}")};
    else if (step == "queryZoneNumber")
        script.lastPart = {refusal, answer(200, "{\"partnumber\":\"0\"}")};
    else if (step == "uploadZoneData")
        script.part = {refusal, answer(200, "{}")};
    else if (step == "reportFinshUpload")
        script.complete = {refusal, answer(200, "{\"filestatus\":\"0\"}")};
    play(script);
    auto upload = makeUpload();

    const qint64 started = CollectClock::nowMs();
    ASSERT_TRUE(upload->startUpload(file, c.resume));
    // The case's time has passed since the forced token request when the
    // refusal comes, however long the steps before it took (the component's
    // clock runs with real time): otherwise a slow run leaves "299 s" past
    // the throttle.
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
    // `started` was read before startUpload, so it can't be later than the forced token request.
    // The clock is moved only by what real time hasn't supplied: with 301 s wanted and 40 ms
    // passed, by 300960 ms. For 0 s the difference would be negative, and qMax turns it into no
    // move.
    const qint64 passed = CollectClock::nowMs() - started;
    CollectClock::advanceForTests(qMax<qint64>(c.advanceSeconds * 1000 - passed, 0));
    server.releaseHeld();

    const auto refused = [&] { return requestsLike(c.method, c.query); };
    if (c.repeated) {
        ASSERT_TRUE(waitFinished());
        // The same request twice, with the same target and body but a new token. "force: false"
        // marks the second token request as one that the throttle may turn down; the one made by
        // startUpload is forced.
        const auto sent = refused();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].target, sent[1].target);
        EXPECT_EQ(sent[0].body, sent[1].body);
        EXPECT_EQ(sent[0].header("Authorization"), "TOKEN-1");
        EXPECT_EQ(sent[1].header("Authorization"), "TOKEN-2");
        EXPECT_TRUE(logs.contains(QStringLiteral("getTicketForToken: %1, force: false").arg(c.step)));
        EXPECT_TRUE(logs.contains("doGetTicket: 2"));
        EXPECT_TRUE(logs.contains(
            QStringLiteral("slotGetUploadToken success, m_methodAfterToken = [%1]").arg(c.step)));
        EXPECT_FALSE(logs.contains("getTicketForToken call frequently, stop this"));
        EXPECT_EQ(fake.ticketRequests(), (QList<std::uint32_t>{1, 2}));
    } else {
        ASSERT_TRUE(waitUntil([&] { return !refused().empty(); }));
        ASSERT_TRUE(waitUntil([&] {
            return logs.contains("getTicketForToken call frequently, stop this");
        }));
        // The count is taken after the throttle's log line, when the refusal has been dealt with,
        // so a repeat during settle() would raise it. The upload stays in the working state. In
        // RetryTest, with a faster clock, the window runs out and the refused part does go out
        // again.
        const size_t count = server.requestCount();
        settle();
        EXPECT_EQ(server.requestCount(), count);
        EXPECT_EQ(refused().size(), 1u);
        EXPECT_EQ(server.requests().back().target, refused()[0].target);
        EXPECT_TRUE(upload->isWorking());
        EXPECT_TRUE(finished.isEmpty());
        EXPECT_EQ(fake.ticketRequests(), (QList<std::uint32_t>{1}));
        // The refusal is the only trace: no step is remembered, no ticket asked for.
        EXPECT_EQ(logs.textsOf("ArkoUpload::getTicketForToken"),
                  (QStringList{QStringLiteral("getTicketForToken: %1, force: true")
                                   .arg(c.resume ? "queryFileIsUpload" : "initZoneUpload"),
                               "doGetTicket: 1", "getTicketForToken call frequently, stop this"}));
    }
}

// Crosses the five steps with three times, which gives 15 cases. The last two values in `steps`
// are fillers that the inner loop overwrites.
std::vector<RefusalCase> refusalCases()
{
    const std::vector<RefusalCase> steps = {
        {"initZoneUpload", false, "POST", "uploads", 0, false},
        {"queryFileIsUpload", true, "GET", "fileinformation", 0, false},
        {"queryZoneNumber", true, "GET", "getlastpart", 0, false},
        {"uploadZoneData", false, "PUT", "partnumber=0&", 0, false},
        {"reportFinshUpload", false, "POST", "uploadid=", 0, false},
    };
    std::vector<RefusalCase> out;
    for (const RefusalCase& s : steps) {
        // The first pair is spelled out because the loop needs one element type to deduce from;
        // the other two are braces that convert to it. 299 and 301 lie just either side of the 300
        // s window.
        for (const auto& [seconds, repeated] : {std::pair<qint64, bool>{0, false},
                                                {299, false},
                                                {301, true}}) {
            RefusalCase c = s;
            c.advanceSeconds = seconds;
            c.repeated = repeated;
            out.push_back(c);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) {
                             // gtest wants unique names made of letters, digits and underscores.
                             // Step plus time gives, for example, initZoneUpload_after299s.
                             return std::string(info.param.step) + "_after" +
                                    std::to_string(info.param.advanceSeconds) + "s";
                         });

// The part thread goes on with the next part only after a stored one: a part
// refused in mid-upload ends its run, and the parts from it on go out again
// with the new token.
TEST_F(ArkoUploadTest, PartRefusedInMidUploadIsSentAgainAndTheRestFollowWithTheNewToken)
{
    const QString file = archive(5000000);
    StorageScript script = happyScript();
    // The first 200 is for part 0, the 403 for part 1, and the last 200 for what follows: part 1
    // again and part 2.
    script.part = {answer(200, "{}"), answer(403, "{}"), answer(200, "{}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    // Moved right after the start, before the test runs the event loop. The forced token request
    // has its time already, so the 403 comes in more than 300 s later by the component's clock and
    // a new token may be fetched.
    CollectClock::advanceForTests(301 * 1000);
    ASSERT_TRUE(waitFinished());

    std::vector<std::string> sent;
    for (const RecordedRequest& r : storageRequests())
        sent.push_back(r.method + " " + r.target + " " + r.header("Authorization"));
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "POST /a.7z?uploads TOKEN-1",
                        "PUT /a.7z?partnumber=0&uploadid=U1 TOKEN-1",
                        "PUT /a.7z?partnumber=1&uploadid=U1 TOKEN-1",
                        "PUT /a.7z?partnumber=1&uploadid=U1 TOKEN-2",
                        "PUT /a.7z?partnumber=2&uploadid=U1 TOKEN-2",
                        "POST /a.7z?uploadid=U1 TOKEN-2",
                    }));
    // Four PUTs were sent, but partcount is 3: a part sent twice counts once.
    EXPECT_EQ(storageRequests().back().body, "{\"partcount\":3}");
    const QByteArray bytes = patternBytes(5000000);
    for (const RecordedRequest& r : requestsLike("PUT", "")) {
        // stoi stops at the first character that is no digit, so "1&uploadid=U1" gives 1.
        const int part = std::stoi(r.query.substr(r.query.find('=') + 1));
        EXPECT_EQ(QByteArray::fromStdString(r.body), bytes.mid(part * kPart, kPart)) << r.target;
    }
    const QString f = file;
    EXPECT_EQ(logs.textsOf("ArkoUpload::uploadZoneData"),
              (QStringList{"uploadZoneData m_file=[" + f + "], m_partNumber=[0]",
                           "uploadZoneData m_file=[" + f + "], m_partNumber=[1]",
                           "uploadZoneData m_file=[" + f + "], m_partNumber=[1]",
                           "uploadZoneData m_file=[" + f + "], m_partNumber=[2]",
                           "uploadZoneData m_file=[" + f + "], m_partNumber=[3]"}));
    // One result line per PUT: part 0 stored, part 1 refused, then parts 1 and 2 stored.
    EXPECT_EQ(logs.textsOf("ZoneUploadThread::run").filter("result=").size(), 4);
}

TEST_F(ArkoUploadTest, TwoUploadsShareTheThrottle)
{
    // A is refused at its initiate request, B runs without a fault. By the component's clock, A's
    // forced token request is at 0 s, B's at 301 s and A's refusal right after it. Measured from
    // B's request hardly any time has passed, so A gets no new token.
    const QString fileA = archive(1000, "a.7z");
    const QString fileB = archive(1000, "b.7z");
    StorageScript a = happyScript();
    a.initiate.insert(a.initiate.begin(), answer(403, "{}"));
    play(a, "a.7z");
    StorageScript b = happyScript();
    b.token.clear(); // the token route is shared
    play(b, "b.7z");
    auto uploadA = makeUpload();
    auto uploadB = makeUpload();

    ASSERT_TRUE(uploadA->startUpload(fileA, false));
    // A's own request is old enough, but B's forced one restarts the window.
    CollectClock::advanceForTests(301 * 1000);
    ASSERT_TRUE(uploadB->startUpload(fileB, false));

    // `finished` collects the signals of both objects, so its first entry tells which one came
    // through: B, whose own token request was forced and not held back.
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(finished[0].first, fileB);
    ASSERT_TRUE(waitUntil([&] {
        return logs.contains("getTicketForToken call frequently, stop this");
    }));
    settle();
    EXPECT_TRUE(uploadA->isWorking());
    EXPECT_EQ(requestsLike("POST", "uploads").size(), 2u); // A's refused one and B's
}

// Manual mode leaves a ticket request open until answerTicket() is called with its number. The
// stop and the new start make request 2 the current one, so the answer to request 1 must not start
// a token request for the second upload.
TEST_F(ArkoUploadTest, TicketAnswerForAnOlderRequestIsDropped)
{
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    upload->stop();
    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_EQ(fake.ticketRequests(), (QList<std::uint32_t>{1, 2}));

    fake.answerTicket(1, L"old-ticket");
    settle(200);
    EXPECT_EQ(server.requestCount(), 0u);

    // A second answer to the same request (another upload object's, say)
    // runs nothing twice.
    fake.answerTicket(2, QString::fromLatin1(kTicket).toStdWString());
    fake.answerTicket(2, QString::fromLatin1(kTicket).toStdWString());
    ASSERT_TRUE(waitFinished());
    settle(200);
    // Two answers came for request 2, but one token request and one initiate request went out. The
    // first answer uses the request up.
    EXPECT_EQ(requestsLike("POST", "uploads").size(), 1u);
    const auto tokens = tokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_NE(tokens[0].target.find(std::string("&sign=") + kTicket), std::string::npos);
}

// No new start follows here, so the number still fits the last request. It is the idle state that
// must keep the answer from being used.
TEST_F(ArkoUploadTest, TicketAnswerWhileIdleIsDropped)
{
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    upload->stop();
    fake.answerTicket(1, L"late");
    settle(200);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ArkoUploadTest, TokenAnswerAfterAStopIsDroppedWithItsLine)
{
    const QString file = archive(1000);
    StorageScript script = happyScript();
    // The delay leaves time for stop() while the token request is under way; waitForRequests(1)
    // below makes sure that the request has been sent by then.
    script.token = {answer(200, tokenAnswer("LATE"), 400)};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(server.waitForRequests(1));
    upload->stop();
    ASSERT_TRUE(waitUntil([&] { return !logs.textsOf("ArkoUpload::slotGetUploadToken").isEmpty(); }));
    settle(200);

    // The line with the JSON is missing, so the working state is checked before the answer is
    // logged, and no initiate request follows.
    EXPECT_EQ(logs.textsOf("ArkoUpload::slotGetUploadToken"), QStringList{"m_bWorked: false"});
    EXPECT_TRUE(storageRequests().empty());
}

TEST_F(ArkoUploadTest, IdleStepsDoNothingAndOnlyTheFileQueryLogsIt)
{
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();
    // With the resume values in place, it is the idle state alone that keeps queryFileIsUpload and
    // queryZoneNumber from sending a request.
    writeResumeState("U0", "2097152", QString::fromStdString(server.host()));

    for (const char* step :
         {"initZoneUpload", "uploadZoneData", "reportFinshUpload", "queryZoneNumber", "queryFileIsUpload"}) {
        SCOPED_TRACE(step);
        logs.clear();
        ASSERT_TRUE(QMetaObject::invokeMethod(upload.get(), step, Qt::DirectConnection));
        const QStringList expected =
            QByteArray(step) == "queryFileIsUpload" ? QStringList{"m_bWorked: false"} : QStringList{};
        EXPECT_EQ(logs.textsOf(std::string("ArkoUpload::") + step), expected);
        // Counts the lines of the other ArkoUpload methods too: a step that logged nothing itself
        // but went on to another one would show here.
        EXPECT_EQ(uploadLines().size(), expected.size());
    }
    settle(200);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ArkoUploadTest, CompletionWithoutAResponseIsRetriedAfterADoublingBackOff)
{
    // Only the token completion has a line of its own; each is tried again,
    // one back-off longer than the one before.
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, false));
    logs.clear();

    // The slots are called with true, as after a successful request, but there is no response. The
    // waits are 60 * 2^(attempt - 1) seconds: the fifth is 60 * 16 = 960. The attempt number goes
    // on from one step to the next, so it belongs to the upload and not to a step.
    const struct {
        const char* slot;
        const char* step;
        const char* seconds;
    } cases[] = {{"slotGetUploadToken", "requestUploadToken", "60"},
                 {"slotInitZoneUpload", "initZoneUpload", "120"},
                 {"slotFinishUpload", "reportFinshUpload", "240"},
                 {"slotZoneNumber", "queryZoneNumber", "480"},
                 {"slotQueryFile", "queryFileIsUpload", "960"}};
    int attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        logs.clear();
        // DirectConnection runs the slot before invokeMethod returns, so its lines can be read at
        // once. invokeMethod returns false if no slot has that name and signature, which the
        // ASSERT would report.
        ASSERT_TRUE(QMetaObject::invokeMethod(upload.get(), c.slot, Qt::DirectConnection, Q_ARG(bool, true)));
        QStringList expected;
        if (QByteArray(c.slot) == "slotGetUploadToken")
            expected << "ArkoUpload::slotGetUploadToken | response is null ";
        expected << QStringLiteral("ArkoUpload::_retryLater | upload step failed, retry: step=[%1], "
                                   "attempt=[%2], in [%3] s")
                        .arg(c.step)
                        .arg(++attempt)
                        .arg(c.seconds);
        EXPECT_EQ(uploadLines(), expected);
    }
    // The shortest wait is 60 s and the clock runs at its normal pace here, so no retry can come
    // due within 200 ms.
    settle(200);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(upload->isWorking());
}

// The ticket answer arrives inside the call that asks for it. What an answer is checked against,
// the working state and the request number, must therefore be set before the ticket is asked for,
// or this answer would be dropped like those in the tests above.
TEST_F(ArkoUploadTest, TicketAnsweredOnTheCallingThreadIsTakenAtOnce)
{
    fake.setTicketMode(FakeHost::TicketMode::AutoSameThread);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitFinished());
}

// startUpload still returns true and the upload counts as working. The log ends after its first
// line: without the service there is no "doGetTicket" with a request number.
TEST_F(ArkoUploadTest, WithoutTheLoginTicketServiceNothingIsRequested)
{
    fake.setServiceAbsent(hx::kLoginTicketService, true);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    settle(200);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(upload->isWorking());
    EXPECT_EQ(logs.textsOf("ArkoUpload::getTicketForToken"),
              QStringList{"getTicketForToken: initZoneUpload, force: true"});
}

// --- token answers ---------------------------------------------------------

struct TokenAnswerCase {
    const char* name;
    int status;
    std::string body;
    QStringList tokenLines; // of slotGetUploadToken
};

class TokenAnswerTest : public UploadFixture,
                        public ::testing::WithParamInterface<TokenAnswerCase> {};

// None of these answers yields a token, so no storage request may go out. The failure is put down
// to requestUploadToken with a first wait of 60 s. The clock runs at its normal pace here, so the
// test ends before the retry; RetryTest follows it through.
TEST_P(TokenAnswerTest, UnusableAnswerIsRetriedLaterWithItsLine)
{
    const TokenAnswerCase& c = GetParam();
    const QString file = archive(1000);
    StorageScript script = happyScript();
    script.token = {answer(c.status, c.body)};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitQuiet(1));

    EXPECT_TRUE(storageRequests().empty());
    EXPECT_TRUE(upload->isWorking());
    EXPECT_EQ(logs.textsOf("ArkoUpload::slotGetUploadToken"), c.tokenLines);
    EXPECT_EQ(logs.textsOf("ArkoUpload::_retryLater"),
              QStringList{"upload step failed, retry: step=[requestUploadToken], attempt=[1], in [60] s"});
}

// The token text is blanked in the logged body even when the JSON is cut short or the token sits
// where an object is expected. In the last case the JSON escapes decode to a line break: in the
// Authorization header, the text after it would become a header of its own, so the token isn't
// used.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswerTest,
    ::testing::Values(
        TokenAnswerCase{"refusedTicket", 200, "{\"data\":{\"code\":0,\"message\":\"bad ticket\"}}",
                        {"jsonBytes: {\"data\":{\"code\":0,\"message\":\"bad ticket\"}}"}},
        TokenAnswerCase{"noTokenObject", 200, "{\"data\":{\"code\":1,\"token\":\"T\"}}",
                        {"jsonBytes: {\"data\":{\"code\":1,\"token\":\"\"}}"}},
        TokenAnswerCase{"notJson", 200, "{\"data\":{\"code\":1,\"token\":{\"token\":\"SECRET\"",
                        {"jsonBytes: {\"data\":{\"code\":1,\"token\":{\"token\":\"\"",
                         "jsonBytes error: {\"data\":{\"code\":1,\"token\":{\"token\":\"\""}},
        TokenAnswerCase{"serverError", 500, "{}", {"bSuccessed: false"}},
        TokenAnswerCase{"headerBreakingToken", 200,
                        "{\"data\":{\"code\":1,\"token\":{\"token\":\"T\\r\\nX-Evil: 1\"}}}",
                        {"jsonBytes: {\"data\":{\"code\":1,\"token\":{\"token\":\"\"}}}",
                         "slotGetUploadToken token is not usable"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArkoUploadTest, TokenAnswerWithoutTokenObjectKeepsTheCurrentToken)
{
    // A part refused after the throttle asks for a new token; the answer has
    // none, so nothing is repeated.
    const QString file = archive(1000);
    StorageScript script = happyScript();
    script.token = {answer(200, tokenAnswer("TOKEN-1")), answer(200, "{\"data\":{\"code\":1}}")};
    script.part = {answer(403, "{}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    CollectClock::advanceForTests(301 * 1000);
    // The four requests are the token, the initiate request, the refused part and the second token
    // request.
    ASSERT_TRUE(waitQuiet(4));
    EXPECT_EQ(tokenRequests().size(), 2u);
    EXPECT_EQ(requestsLike("PUT", "").size(), 1u);
    // The one success line belongs to the first token. None names uploadZoneData, so the part
    // wasn't sent again with the token that had just been refused.
    EXPECT_EQ(logs.count("slotGetUploadToken success, m_methodAfterToken = [initZoneUpload]"), 1);
    EXPECT_FALSE(logs.containsSubstring("m_methodAfterToken = [uploadZoneData]"));
}

// --- retries of failed steps -------------------------------------------------

// Runs the component's clock `scale` times faster while it lives (a 60 s
// back-off takes 60 ms at 1000), then back at its normal pace without
// running backwards, past the throttle window of what ran here.
class FastClock {
public:
    explicit FastClock(double scale) { CollectClock::setScaleForTests(scale); }
    ~FastClock()
    {
        // Read before the pace changes: afterwards nowMs() may show an earlier time, and the
        // difference brings the clock back to where it was. The extra 301 s put the next test's
        // token requests outside the window, which upload objects share.
        const qint64 reached = CollectClock::nowMs();
        CollectClock::setScaleForTests(1.0);
        CollectClock::advanceForTests(reached - CollectClock::nowMs() + 301 * 1000);
    }
};

struct RetryCase {
    const char* name;
    bool resume;
    // Turns the happy script into the case's faulty one. A plain function pointer is enough, as
    // the lambdas below capture nothing.
    StorageScript (*change)(StorageScript);
    const char* step; // the failed step that is retried, or none (a refresh)
    // The storage requests expected in the whole run, the failed ones included.
    std::vector<std::string> storage;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.name;
}

class RetryTest : public UploadFixture, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, FailedStepIsRetriedThroughTheResumePathAndTheUploadFinishes)
{
    const RetryCase& c = GetParam();
    // True when the case needs a second token request: after a failed one or, with no step given,
    // after a part refused within the throttle.
    const bool refreshed = !c.step || QByteArray(c.step) == "requestUploadToken";
    // Where a token refresh meets the throttle, the 300 s window (3 s here)
    // outlasts whatever a loaded machine adds before the refresh; elsewhere
    // a 60 s back-off takes 60 ms.
    FastClock clock(refreshed ? 100 : 1000);
    const QString file = archive(5000000);
    // The stored id is U1, the same as the initiate answer gives, so the expected lists can use
    // one id for both kinds of case.
    if (c.resume)
        writeResumeState("U1", "2097152", QString::fromStdString(server.host()));
    play(c.change(happyScript()));
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, c.resume));
    ASSERT_TRUE(waitFinished());

    EXPECT_FALSE(upload->isWorking());
    EXPECT_EQ(targetsOf(storageRequests()), c.storage);
    const QStringList retries = logs.textsOf("ArkoUpload::_retryLater");
    // A refused token doesn't count as a failed step: that case waits for the throttle and leaves
    // no _retryLater line.
    if (c.step) {
        EXPECT_EQ(retries, QStringList{QStringLiteral("upload step failed, retry: step=[%1], "
                                                      "attempt=[1], in [60] s")
                                           .arg(c.step)});
    } else {
        EXPECT_TRUE(retries.isEmpty()) << retries.join('\n').toStdString();
    }
    // A token request refused by the throttle waits for it, then is sent.
    EXPECT_EQ(logs.textsOf("ArkoUpload::_deferTokenRequest").size(), refreshed ? 1 : 0);
    // The 60 s back-off is shorter than the 300 s window, so a repeated token request meets the
    // throttle once and is put off. A storage step that failed for another reason is retried with
    // the token at hand, hence one token request there.
    EXPECT_EQ(tokenRequests().size(), refreshed ? 2u : 1u);
    const QByteArray bytes = patternBytes(5000000);
    // Checks both copies of a part that was sent twice: a retry must read the archive from part *
    // kPart again and not from where an earlier run ended.
    for (const RecordedRequest& r : requestsLike("PUT", "")) {
        const int part = std::stoi(r.query.substr(r.query.find('=') + 1));
        EXPECT_EQ(QByteArray::fromStdString(r.body), bytes.mid(part * kPart, kPart)) << r.target;
    }
}

// The faultless sequence: index 0 is the initiate request, 1 to 3 are the parts and 4 is the
// complete request. The cases below place their extra requests by these positions.
const std::vector<std::string> kWholeUpload = {
    "POST /a.7z?uploads", "PUT /a.7z?partnumber=0&uploadid=U1", "PUT /a.7z?partnumber=1&uploadid=U1",
    "PUT /a.7z?partnumber=2&uploadid=U1", "POST /a.7z?uploadid=U1"};

// The whole upload with `extra` inserted before request `at`.
std::vector<std::string> wholeUploadWith(size_t at, const std::vector<std::string>& extra)
{
    // Works on a copy, so kWholeUpload stays as it is for the next case. `at` may be 0 to 5, with
    // 5 appending at the end. For partServerError, 3 puts the two queries and the second PUT of
    // part 1 between the failed part 1 and part 2.
    std::vector<std::string> out = kWholeUpload;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    return out;
}

const std::string kFileInfo = "GET /a.7z?fileinformation";
const std::string kLastPart = "GET /a.7z?getlastpart&uploadid=U1";

INSTANTIATE_TEST_SUITE_P(
    Faults, RetryTest,
    ::testing::Values(
        RetryCase{"tokenServerError", false,
                  [](StorageScript s) {
                      // The failure goes in front and the usual answer stays behind it, so the
                      // retry succeeds.
                      s.token.insert(s.token.begin(), answer(500, "{}"));
                      return s;
                  },
                  "requestUploadToken", kWholeUpload},
        RetryCase{"tokenRefused", false,
                  [](StorageScript s) {
                      // Status 200 but code 0: a refusal in the body is treated like a server
                      // error, with the same step and the same wait.
                      s.token.insert(s.token.begin(),
                                     answer(200, "{\"data\":{\"code\":0,\"message\":\"no\"}}"));
                      return s;
                  },
                  "requestUploadToken", kWholeUpload},
        RetryCase{"initiateServerError", false,
                  [](StorageScript s) {
                      // No upload id has been stored yet, so the retry has nothing to resume and
                      // sends the initiate request again without the two queries.
                      s.initiate.insert(s.initiate.begin(), answer(500, "{}"));
                      return s;
                  },
                  "initZoneUpload", wholeUploadWith(0, {"POST /a.7z?uploads"})},
        RetryCase{"initiateNotJson", false,
                  [](StorageScript s) {
                      // The text names an upload id but isn't JSON, so the step counts as failed
                      // and is repeated as after a 500.
                      s.initiate.insert(s.initiate.begin(), answer(200, "uploadid=U1"));
                      return s;
                  },
                  "initZoneUpload", wholeUploadWith(0, {"POST /a.7z?uploads"})},
        RetryCase{"partServerError", false,
                  [](StorageScript s) {
                      // Part 0 is stored, part 1 fails. The retry asks for the file information
                      // and the last part, learns that part 0 is the last one stored, and goes on
                      // with part 1.
                      s.part = {answer(200, "{}"), answer(500, "{}"), answer(200, "{}")};
                      return s;
                  },
                  "uploadZoneData",
                  wholeUploadWith(3, {kFileInfo, kLastPart, "PUT /a.7z?partnumber=1&uploadid=U1"})},
        RetryCase{"partConnectionDropped", false,
                  [](StorageScript s) {
                      // Twice: the HTTP client sends once more on a fresh connection.
                      s.part = {answer(200, "{}"), droppedConnection(), droppedConnection(),
                                answer(200, "{}")};
                      // Both drops belong to one failed step. The list therefore has two PUTs of
                      // part 1 before the queries and a third after them, while the log has a
                      // single retry.
                      return s;
                  },
                  "uploadZoneData",
                  wholeUploadWith(3, {"PUT /a.7z?partnumber=1&uploadid=U1", kFileInfo, kLastPart,
                                      "PUT /a.7z?partnumber=1&uploadid=U1"})},
        RetryCase{"completeServerError", false,
                  [](StorageScript s) {
                      s.complete.insert(s.complete.begin(), answer(500, "{}"));
                      // Part 2 is the last one of the archive. The resume path goes on at part 3,
                      // has nothing to send and repeats the complete request alone.
                      s.lastPart = {answer(200, "{\"partnumber\":\"2\"}")};
                      return s;
                  },
                  "reportFinshUpload", wholeUploadWith(5, {kFileInfo, kLastPart, "POST /a.7z?uploadid=U1"})},
        RetryCase{"completeAnswerLost", false,
                  [](StorageScript s) {
                      // Stored, but its answer never came: the file information says so.
                      s.complete = {droppedConnection(), droppedConnection()};
                      // filestatus "0" ends the upload in the file query, so no third complete
                      // request follows the two dropped ones.
                      s.fileInformation = {answer(200, "{\"filestatus\":\"0\"}")};
                      return s;
                  },
                  "reportFinshUpload", wholeUploadWith(5, {"POST /a.7z?uploadid=U1", kFileInfo})},
        RetryCase{"fileInformationNotJson", true,
                  [](StorageScript s) {
                      // The first answer can't be parsed, so nothing is known about the archive
                      // and the query is repeated. Starting a new upload here would throw away the
                      // stored part 0.
                      s.fileInformation = {answer(200, "filestatus=1"), answer(200, "{\"filestatus\":\"1\"}")};
                      return s;
                  },
                  "queryFileIsUpload",
                  {kFileInfo, kFileInfo, kLastPart, "PUT /a.7z?partnumber=1&uploadid=U1",
                   "PUT /a.7z?partnumber=2&uploadid=U1", "POST /a.7z?uploadid=U1"}},
        RetryCase{"partRefusedWithinTheThrottle", false,
                  [](StorageScript s) {
                      // The resume queries aren't needed after a refusal: once the throttle has
                      // passed and the new token is there, part 1 goes out again directly.
                      s.part = {answer(200, "{}"), answer(403, "{}"), answer(200, "{}")};
                      return s;
                  },
                  nullptr, wholeUploadWith(2, {"PUT /a.7z?partnumber=1&uploadid=U1"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArkoUploadTest, BackOffDoublesUpToHalfAnHourAndTheUploadGivesUpAtTheLimit)
{
    FastClock clock(2000);
    // The limit is in seconds of the component's clock: 7200 s at 2000 times the pace take 3.6 s,
    // well below the 20 s allowed for the wait.
    qputenv("ZENTU_COLLECT_UPLOAD_RETRY_LIMIT", "7200");
    const QString file = archive(5000000);
    StorageScript script = happyScript();
    script.part = {answer(500, "{}")};
    // The last-part answer has no number, so a retry starts from part 0 again, and the single
    // answer given for parts makes it fail each time.
    script.lastPart = {answer(200, "{}")};
    play(script);
    auto upload = makeUpload();
    QStringList gaveUp;
    QList<bool> workingDuringSignal;
    QObject::connect(upload.get(), &ArkoUpload::signalArkoUploadGaveUp, upload.get(),
                     [&](const QString& f) {
                         gaveUp << f;
                         workingDuringSignal << upload->isWorking();
                     });

    ASSERT_TRUE(upload->startUpload(file, false));
    const bool ended = waitUntil([&] { return !gaveUp.isEmpty(); }, 20000);
    qunsetenv("ZENTU_COLLECT_UPLOAD_RETRY_LIMIT");
    ASSERT_TRUE(ended);

    EXPECT_EQ(gaveUp, QStringList{file});
    EXPECT_EQ(workingDuringSignal, QList<bool>{true});
    EXPECT_FALSE(upload->isWorking());
    EXPECT_TRUE(finished.isEmpty());
    const QStringList retries = logs.textsOf("ArkoUpload::_retryLater");
    // The first seven waits add up to 60 + 120 + 240 + 480 + 960 + 1800 + 1800 = 5460 s. That
    // leaves at most 1740 s of the 7200, less than the 1800 s the eighth wait would take, so it is
    // cut short.
    ASSERT_EQ(retries.size(), 8) << retries.join('\n').toStdString();
    const char* seconds[] = {"60", "120", "240", "480", "960", "1800", "1800"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(retries[i], QStringLiteral("upload step failed, retry: step=[uploadZoneData], "
                                             "attempt=[%1], in [%2] s")
                                  .arg(i + 1)
                                  .arg(seconds[i]));
    }
    // The last wait ends at the limit.
    EXPECT_TRUE(retries[7].startsWith("upload step failed, retry: step=[uploadZoneData], attempt=[8], in ["));
    EXPECT_FALSE(retries[7].endsWith("[1800] s"));
    EXPECT_EQ(logs.textsOf("ArkoUpload::_giveUp"),
              QStringList{"upload not finished after [7200] s, giving up at step=[uploadZoneData]"});
    // Every retry but the last one, cut short by the limit, went through the
    // resume path of the one upload.
    EXPECT_EQ(requestsLike("POST", "uploads").size(), 1u);
    // Eight waits but seven retries: the eighth wait ends in giving up and sends nothing. With the
    // first try, that makes the eight PUTs counted below.
    EXPECT_EQ(requestsLike("GET", "fileinformation").size(), 7u);
    // Giving up leaves the upload id in the resume file, where a later start with resume can pick
    // it up.
    EXPECT_EQ(resumeValue("uploadId"), "U1");
    settle();
    EXPECT_EQ(requestsLike("PUT", "").size(), 8u);
}

TEST_F(ArkoUploadTest, StopDuringABackOffEndsAtOnceAndNothingFollows)
{
    FastClock clock(100); // a 60 s back-off: 600 ms
    const QString file = archive(1000);
    StorageScript script = happyScript();
    // The 500 is the one answer in the list, so a retry after the stop would fail as well and show
    // up as a second request and a second _retryLater line.
    script.initiate = {answer(500, "{}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !logs.textsOf("ArkoUpload::_retryLater").isEmpty(); }));
    QElapsedTimer timer;
    timer.start();
    upload->stop();
    // Far below the 600 ms of the back-off: stop() mustn't wait for it to run out.
    EXPECT_LT(timer.elapsed(), 50);
    EXPECT_FALSE(upload->isWorking());
    // 1000 ms is longer than what is left of the back-off, so a retry that survived stop() would
    // send its request in this time.
    settle(1000);
    EXPECT_EQ(requestsLike("POST", "uploads").size(), 1u);
    EXPECT_EQ(logs.textsOf("ArkoUpload::_retryLater").size(), 1);
}

TEST_F(ArkoUploadTest, TicketThatNeverComesIsAskedForAgain)
{
    FastClock clock(1000); // the 5 min ticket wait: 300 ms
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    const QString file = archive(1000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    // The second request comes after the 300 ms ticket wait and a 60 s back-off, which takes 60 ms
    // here.
    ASSERT_TRUE(waitUntil([&] { return fake.ticketRequests().size() == 2; }));
    EXPECT_EQ(logs.textsOf("ArkoUpload::_retryLater"),
              QStringList{"upload step failed, retry: step=[getTicketForToken], attempt=[1], in [60] s"});
    // The first request's ticket is too late now; the second one's is taken.
    fake.answerTicket(1, QString::fromLatin1(kTicket).toStdWString());
    // Must stay well below 300 ms: request 2 has a ticket wait of its own, and past it answer 2
    // would be too late as well.
    settle(100);
    EXPECT_TRUE(server.requests().empty());
    fake.answerTicket(2, QString::fromLatin1(kTicket).toStdWString());
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(tokenRequests().size(), 1u);
}

struct ZoneCase {
    const char* name;
    std::string zone;
};

class HostileZoneTest : public UploadFixture, public ::testing::WithParamInterface<ZoneCase> {};

// The parts and their Authorization header go to the zone named in the initiate answer, so a zone
// that is more than a host and a port could steer them elsewhere. The upload stalls instead: it
// stays in the working state and sends nothing more.
TEST_P(HostileZoneTest, ZoneThatIsNoPlainHostStallsAndGetsNothing)
{
    const ZoneCase& c = GetParam();
    const QString file = archive(1000);
    StorageScript script = happyScript();
    script.initiate = {answer(200, initiateAnswer("U1", c.zone))};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitQuiet(2));

    EXPECT_EQ(targetsOf(storageRequests()), (std::vector<std::string>{"POST /a.7z?uploads"}));
    EXPECT_EQ(logs.textsOf("ArkoUpload::slotInitZoneUpload"),
              QStringList{"zone is not a plain host name, upload stalled, zone=[" +
                          QString::fromStdString(c.zone) + "]"});
    EXPECT_TRUE(upload->isWorking());
    // Nothing of it is kept for a later resume.
    EXPECT_EQ(resumeValue("uploadId"), "");
    // U1 was usable in itself, but it isn't stored without a zone to go with it. A later start
    // with resume then begins a new upload.
    EXPECT_EQ(resumeValue("zone"), "");
}

// The cases break the rules for a host with an optional port: a port is at most 65535, brackets
// enclose an IPv6 address of up to eight hex groups, and no path, user, query or fragment may be
// attached. In "a@b", for example, a URL would take a as the user and b as the host.
INSTANTIATE_TEST_SUITE_P(Zones, HostileZoneTest,
                         ::testing::Values(ZoneCase{"path", "evil.com/x"},
                                           ZoneCase{"userInfo", "a@b"},
                                           ZoneCase{"empty", ""},
                                           ZoneCase{"query", "evil.com?x"},
                                           ZoneCase{"fragment", "evil.com#x"},
                                           ZoneCase{"blank", "evil .com"},
                                           ZoneCase{"portTooLarge", "evil.com:99999"},
                                           ZoneCase{"emptyPort", "evil.com:"},
                                           ZoneCase{"ipv6Unclosed", "[::1:80"},
                                           ZoneCase{"ipv6Trailing", "[::1]x"},
                                           ZoneCase{"ipv6PortTooLarge", "[::1]:99999"},
                                           ZoneCase{"ipv6ZoneIndex", "[fe80::1%eth0]:80"},
                                           ZoneCase{"ipv6NotHex", "[g::1]:80"},
                                           ZoneCase{"ipv6TooManyGroups", "[1:2:3:4:5:6:7:8:9]:80"},
                                           ZoneCase{"ipv4InBrackets", "[127.0.0.1]:80"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArkoUploadTest, PlainZoneWithPortOrNameIsAccepted)
{
    // The zone answered by the service takes the parts, whichever plain name
    // it has; "localhost" with the port reaches the same server.
    const QString file = archive(1000);
    StorageScript script = happyScript();
    script.initiate = {answer(200, initiateAnswer("U1", "localhost:" + std::to_string(server.port())))};
    play(script);
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitFinished());
    // The port is kept as part of the zone. A resume has to reach the same place, and the name
    // alone would lead to the default port.
    EXPECT_EQ(resumeValue("zone"), QStringLiteral("localhost:%1").arg(server.port()));
}

TEST_F(ArkoUploadTest, HostileZoneInTheResumeFileGetsNothing)
{
    const QString file = archive(1000);
    // The zone has to be checked when it is read back too, as the resume file may hold something
    // that no initiate answer gave.
    writeResumeState("U0", "2097152", "evil.com/x");
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, true));
    ASSERT_TRUE(waitQuiet(2));
    // The file query still reaches the test server, so it doesn't go to the stored zone.
    // queryZoneNumber is the first step that would, and it stops before sending.
    EXPECT_EQ(targetsOf(storageRequests()), (std::vector<std::string>{"GET /a.7z?fileinformation"}));
    // Both lines are the step's own.
    EXPECT_EQ(logs.textsOf("ArkoUpload::queryZoneNumber"),
              (QStringList{"queryZoneNumber m_file=[" + file + "]",
                           "zone is not a plain host name, upload stalled, zone=[evil.com/x]"}));
    EXPECT_EQ(uploadLines().filter("zone is not").size(), 1);
}

// --- stop ----------------------------------------------------------------------

TEST_F(ArkoUploadTest, StopDuringAStalledPartReturnsPromptly)
{
    const QString file = archive(5000000);
    StorageScript script = happyScript();
    // The answer to the first part is held back for 30 s, so without an early end the part thread
    // would sit in this request.
    script.part = {answer(200, "{}", 30000)};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !requestsLike("PUT", "").empty(); }));

    QElapsedTimer timer;
    timer.start();
    upload->stop();
    // stop() has to break off the request under way. The bound leaves the part thread some time to
    // end but is far from the 30 s.
    EXPECT_LT(timer.elapsed(), 1800);
    EXPECT_FALSE(upload->isWorking());
    settle();
    // Parts 1 and 2 aren't sent, although the thread goes on by itself after a stored part.
    EXPECT_EQ(requestsLike("PUT", "").size(), 1u);
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(ArkoUploadTest, ResultQueuedBeforeAStopIsNotTakenByTheNextUpload)
{
    const QString file = archive(5000000);
    play(happyScript());
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    // Wait until part 0 has been sent, then until the part thread's run has
    // ended (it goes on with parts 1 and 2), without handing a result over.
    ASSERT_TRUE(waitUntil([&] { return !requestsLike("PUT", "").empty(); }));
    // The thread is a child object of the upload, which is how the test gets at it. wait() blocks
    // this thread without running its event loop, so results that the part thread queues meanwhile
    // stay undelivered until settle() below.
    ZoneUploadThread* thread = upload->findChild<ZoneUploadThread*>();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_EQ(requestsLike("PUT", "").size(), 3u);

    upload->stop();
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    // The new start puts the object back in the working state, so that state alone can't tell old
    // results from new ones. With the ticket left open, a PUT or a move to part 1 could come only
    // from the old run.
    ASSERT_TRUE(upload->startUpload(file, false));
    settle();
    // The new upload waits for its ticket: the old results moved nothing.
    EXPECT_EQ(requestsLike("PUT", "").size(), 3u);
    EXPECT_FALSE(logs.contains("uploadZoneData m_file=[" + file + "], m_partNumber=[1]"));
}

struct LateAnswerCase {
    const char* name;
    bool slowToken; // else the initiate answer is slow
};

class LateAnswerTest : public UploadFixture, public ::testing::WithParamInterface<LateAnswerCase> {};

TEST_P(LateAnswerTest, AnswerToAStoppedUploadDoesNotMoveTheNextOne)
{
    const LateAnswerCase& c = GetParam();
    const QString file = archive(1000);
    StorageScript script = happyScript();
    if (c.slowToken)
        script.token = {answer(200, tokenAnswer("OLD"), 400)};
    else
        script.initiate = {answer(200, initiateAnswer("OLD"), 400)};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    // One request means that the token request is out, two that the initiate request is as well.
    // The stop must fall between the slow request and its answer.
    ASSERT_TRUE(server.waitForRequests(c.slowToken ? 1 : 2));
    upload->stop();
    // The next upload waits for its ticket while the old answer comes in.
    fake.setTicketMode(FakeHost::TicketMode::Manual);
    ASSERT_TRUE(upload->startUpload(file, false));
    // Twice the delay of the slow answer, so it has come in before the checks.
    settle(800);

    EXPECT_EQ(server.requestCount(), c.slowToken ? 1u : 2u);
    EXPECT_FALSE(logs.containsSubstring("uploadZoneData"));
    EXPECT_TRUE(upload->isWorking());
    // OLD from the late initiate answer wasn't written to the resume file, where a later resume
    // would have used it.
    EXPECT_EQ(resumeValue("uploadId"), "");
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAnswerTest,
                         ::testing::Values(LateAnswerCase{"token", true},
                                           LateAnswerCase{"initiate", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArkoUploadTest, DestroyingAWorkingUploadStopsItsPart)
{
    const QString file = archive(5000000);
    StorageScript script = happyScript();
    script.part = {answer(200, "{}", 30000)};
    play(script);
    auto upload = makeUpload();
    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !requestsLike("PUT", "").empty(); }));

    QElapsedTimer timer;
    timer.start();
    // The destructor has to end the part thread itself, as the test doesn't call stop(). Qt aborts
    // the program when a QThread is destroyed while it is still running.
    upload.reset();
    EXPECT_LT(timer.elapsed(), 1800);
    // Runs the event loop after the object is gone, which gives leftovers of the upload a chance
    // to surface within this test.
    settle(100);
}

// --- what reaches the log and the wire --------------------------------------

TEST_F(ArkoUploadTest, NoLogLineCarriesTheTicketTheTokenOrTheSign)
{
    // The last three characters change under percent-encoding, so the ticket has two forms, the
    // plain one and the one in the URL. The loop below looks for both.
    const std::string ticket = "12345.1700000600.deadbeefcafe+/=";
    fake.setTicket(QString::fromStdString(ticket).toStdWString());
    const QString file = archive(5000000);
    StorageScript script = happyScript();
    script.token = {answer(200, tokenAnswer("SECRET-TOKEN-ONE")),
                    answer(200, tokenAnswer("SECRET-TOKEN-TWO"))};
    // The refused part 1 leads to a second token, so the lines of a refresh are checked as well as
    // those of the start.
    script.part = {answer(200, "{}"), answer(403, "{}"), answer(200, "{}")};
    play(script);
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    CollectClock::advanceForTests(301 * 1000);
    ASSERT_TRUE(waitFinished());
    ASSERT_EQ(tokenRequests().size(), 2u);

    const QString sign = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket)));
    // The texts aren't narrowed to ArkoUpload's functions. The shorter pieces deadbeefcafe and
    // SECRET-TOKEN also catch a line that shows only part of a value.
    for (const QString& text : logs.texts()) {
        EXPECT_FALSE(text.contains(QString::fromStdString(ticket))) << text.toStdString();
        EXPECT_FALSE(text.contains(sign)) << text.toStdString();
        EXPECT_FALSE(text.contains("deadbeefcafe")) << text.toStdString();
        EXPECT_FALSE(text.contains("SECRET-TOKEN")) << text.toStdString();
    }
}

TEST_F(ArkoUploadTest, OutsideTextsAreEncodedInTheirRequests)
{
    // The ticket text travels as the "sign" parameter, the file name inside
    // JSON and in every storage path: each is encoded for its place.
    fake.setTicket(L"1.2.ab+c/d=&e");
    // The quote in the name is escaped twice in the token request: JSON puts a backslash before
    // it, and percent-encoding then gives %5C%22. A storage path has no JSON, so there it is just
    // %22.
    const QString file = archive(1000, QStringLiteral("we\"ird name.7z"));
    StorageScript script = happyScript();
    // A plain & in the upload id would end the uploadid parameter, so the id must go out as
    // U%201%26x, with %20 for the blank.
    script.initiate = {answer(200, initiateAnswer("U 1&x"))};
    play(script, "we%22ird%20name.7z");
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitFinished());

    const auto tokens = tokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    // The + of the ticket goes out as %2B, since a plain + in a query is often read as a blank,
    // and its & as %26, since a plain one would end the sign parameter.
    EXPECT_EQ(tokens[0].query,
              "appId=1004&data=%7B%22fileName%22%3A%22we%5C%22ird%20name.7z%22%7D"
              "&sign=1.2.ab%2Bc%2Fd%3D%26e");
    EXPECT_EQ(targetsOf(storageRequests()),
              (std::vector<std::string>{
                  "POST /we%22ird%20name.7z?uploads",
                  "PUT /we%22ird%20name.7z?partnumber=0&uploadid=U%201%26x",
                  "POST /we%22ird%20name.7z?uploadid=U%201%26x",
              }));
    EXPECT_EQ(finished[0].second, QStringLiteral("http://%1/we%22ird%20name.7z")
                                      .arg(QString::fromStdString(server.host())));
}

} // namespace
