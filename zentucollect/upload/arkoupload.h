#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "hx/hxhttp.h"
#include "hx/sigslot.h"
#include "hx/wininethttp.h"
#include "resumestate.h"

// Sends the parts of an archive with one HTTP PUT each, off the main thread,
// one at a time, and reports each outcome with signalZoneUploadResult:
//   -1  the HTTP client failed, no usable answer
//    0  the part is stored (status 200)
//    1  the part's offset lies beyond the end of the file, nothing sent
//    2  no byte could be read at the offset, nothing sent
//    3  the service answered another status (passed as `code`)
// A run sends the part given by setPart. Given following parts, it goes on
// with the next part once the previous one was answered 200, so that parts
// follow each other without waiting for the owner's thread; any other
// outcome ends the run. The next part is read while the current one's answer
// is awaited. Never two parts are in flight.
// A run ended by stopThread emits nothing, and a result that was still on its
// way when the thread was stopped or given a new part is dropped, so the owner
// never mistakes an old part's result for the current one's.
class ZoneUploadThread : public QThread {
    Q_OBJECT
public:
    static constexpr qint64 PART_SIZE = 2 * 1024 * 1024;

    explicit ZoneUploadThread(QObject* parent = nullptr);
    ~ZoneUploadThread() override;

    // All three refuse (false, nothing stored) while the thread runs.
    bool setRequest(const QString& url, const QString& authorization);
    // A part set alone is sent alone.
    bool setPart(const QString& file, int partNumber);
    // After the part of setPart, the parts up to `lastPart`, each at the URL
    // `partUrl` gives (asked on the worker thread: it must hold its own
    // copies of what it uses).
    bool setFollowingParts(int lastPart, std::function<QString(int)> partUrl);
    // Work of the owner's that must not hold its thread up, run once on the
    // worker at the start of the next run, before its first part, even when
    // the run is stopped at once.
    bool setBeforeFirstPart(std::function<void()> task);

    // Drops a result that was emitted by an earlier run but has not reached
    // the owner's thread yet, and the part buffers. Owner's thread, thread
    // not running.
    void discardPendingResults();

signals:
    void signalZoneUploadResult(int result, int code = 0);

protected:
    void run() override;

private:
    struct PartOutcome {
        int result = -1;
        int code = 0;
        bool requested = false; // a request went out
        bool sent = false;      // the HTTP client's success
        unsigned int status = 0;
        std::uint64_t durationMs = 0;
        bool stopped = false;   // ended by stopThread
    };
    PartOutcome sendPart(int partNumber, const QString& url);
    // The bytes of a part into m_part: those read ahead when they are this
    // part's, else read now.
    void takePart(int partNumber);
    void readAhead(int partNumber);
    void deliverResult(quint64 generation, int result, int code);

    HxUtility::http::CWinInetHttpBase m_http;
    QString m_url;
    QString m_authorization;
    QString m_file;
    int m_partNumber = -1;
    // Bumped on the owner's thread whenever earlier results become stale.
    std::atomic<quint64> m_generation{0};
    int m_lastPart = -1;
    std::function<QString(int)> m_partUrl;
    std::function<void()> m_beforeFirstPart;
    // The part being sent and the one read ahead; the buffers are kept, so
    // no part costs a fresh 2 MiB allocation. They (and the HTTP client)
    // outlive the thread of the run that filled them: each run holds
    // m_partsLock for its whole length, so the next run (on a new thread)
    // and discardPendingResults take them over in an order of this class's
    // own. QThread orders the runs too, but with Qt's own locks, which
    // ThreadSanitizer does not see: to it the next run's 2 MiB read into a
    // kept buffer raced with the previous run's, and its handling of that
    // race, cell by cell, held the read for about a minute, past the life of
    // a short token, so a part refused for an expired token was refused
    // again.
    std::mutex m_partsLock;
    QByteArray m_part;
    QByteArray m_nextPart;
    int m_nextPartNumber = -1;
};

// Uploads one archive to object storage as a resumable multipart upload in
// 2 MiB parts and reports the download URL with signalArkoUploadFinished.
// Lives on the main thread; each part travels on its ZoneUploadThread.
//
// A step that fails or stalls (its request failed or timed out, its answer
// is unusable, the ticket never came) is tried again after a back-off of
// 60 s, doubling up to 30 min on the component's clock, through the resume
// path: file information, last part, the remaining parts. A token refresh
// that the throttle refuses waits until the throttle allows it. An upload
// still failing once the retry limit (a setting, one day) has passed since
// its start gives up with signalArkoUploadGaveUp; its resume state stays.
class ArkoUpload : public QObject, public xsignals::trackable {
    Q_OBJECT
public:
    explicit ArkoUpload(QObject* parent = nullptr);
    ~ArkoUpload() override;

    // The resume state the upload reads and keeps its values in ("uploadId",
    // "chunk", "zone"): the task's own, handed over before the start. Without
    // one it is the shared file.
    void setResumeState(const ResumeState& state) { m_resume = state; }

    // False when an upload is already in progress.
    bool startUpload(const QString& file, bool bResume);
    void stop();
    bool isWorking() const;

signals:
    // Emitted while the object is still working: a receiver that wants it
    // destroyed defers the deletion (deleteLater).
    void signalArkoUploadFinished(QString uploadFile, QString uploadUrl);
    // The upload kept failing until the retry limit; emitted while still
    // working, like the finish. The upload stops afterwards unless the
    // receiver has stopped it.
    void signalArkoUploadGaveUp(QString uploadFile);

private slots:
    void slotGetLoginTicket(uint cookie, std::wstring data);
    void slotGetUploadToken(bool bSuccessed);
    void slotInitZoneUpload(bool bSuccessed);
    void slotFinishZoneUpload(int result, int code);
    void slotFinishUpload(bool bSuccessed);
    void slotZoneNumber(bool bSuccessed);
    void slotQueryFile(bool bSuccessed);

private:
    // The steps a token can start, invoked by name once it has arrived.
    Q_INVOKABLE void initZoneUpload();
    Q_INVOKABLE void uploadZoneData();
    Q_INVOKABLE void reportFinshUpload();
    Q_INVOKABLE void queryZoneNumber();
    Q_INVOKABLE void queryFileIsUpload();

    // The steps of an upload, as a token request names them and as failures
    // and retries report them.
    enum class Step {
        InitZoneUpload,
        UploadZoneData,
        ReportFinshUpload,
        QueryZoneNumber,
        QueryFileIsUpload,
        RequestUploadToken,
        GetTicketForToken,
    };
    // The step's name: for the first five, the invokable method's.
    static const char* stepName(Step step);

    void getTicketForToken(Step step, bool force);
    void requestUploadToken(const QString& ticket);
    void _takeLoginTicket(uint cookie, const QString& ticket);
    void notifyUploadFinished();
    bool _zoneIsUsable() const;
    // The upload values of an initiate answer that are still to be written
    // to the resume state, written now.
    void _writeResumeValuesNow();
    QString _encodedFileName() const;
    QString _zoneUrl(const QString& query) const;
    // Sends a storage request, or with no request the token request `url`.
    void _send(HxHttpRequest* request, const QString& url, const char* slot);
    bool _isStaleAnswer() const;
    // The head of every completion slot: what the answer is to the upload.
    enum class AnswerKind {
        Idle,     // no upload in progress
        Stale,    // the answer to an earlier request
        Failed,   // the request failed
        Missing,  // no response object
        Response, // a response to read
    };
    struct Answer {
        AnswerKind kind = AnswerKind::Idle;
        HxHttpResponse* response = nullptr; // set for Response only
        // For the upload in progress and its latest request.
        bool taken() const { return kind != AnswerKind::Idle && kind != AnswerKind::Stale; }
    };
    // Asks sender(): call it from the completion slot itself.
    Answer _takeAnswer(bool bSuccessed) const;

    // What the upload's one timer is waiting for.
    enum class Wait { None, Ticket, Backoff, Throttle };
    void _startWait(Wait wait, qint64 componentMs);
    void _onWaitEnded();
    // A step failed: try again after the back-off, or give up at the limit.
    void _retryLater(Step step);
    // The retry itself: the resume path when an upload id is known, else a
    // new multipart upload; a new token first when there is none.
    void _retryUpload();
    // A token refresh refused by the throttle runs once the throttle allows.
    void _deferTokenRequest(Step step);
    bool _retryLimitReached() const;
    qint64 _untilRetryLimitMs() const;
    void _giveUp(Step step);
    QString m_file;
    QString m_uploadId, m_chunk, m_zone;
    ResumeState m_resume;
    // Set by an initiate answer and written before its parts: on the part
    // thread before the first part, or here when no part run starts.
    QMap<QString, QString> m_resumeToWrite;
    QString m_token;
    QString m_methodAfterToken;
    int m_partNumber = 0;
    bool m_bWorked = false;
    uint m_ticketCookie = 0;
    QPointer<ZoneUploadThread> m_zoneThread;
    // The last part that the part thread's run goes on to by itself while
    // each part is stored; -1 when no run goes on.
    int m_partsRunTo = -1;
    // Every upload object hears every ticket event: one answer per request is
    // taken, so that a second object's request cannot run a step twice.
    bool m_ticketTaken = false;
    // The answer the upload waits for; any other is stale.
    QPointer<HxHttpResponse> m_pendingResponse;
    quint64 m_requestNumber = 0;
    quint64 m_sendingRequest = 0;
    // Retries of failed steps.
    QTimer m_waitTimer;
    Wait m_wait = Wait::None;
    Step m_deferredStep = Step::InitZoneUpload;
    Step m_failedStep = Step::InitZoneUpload;
    int m_retryAttempt = 0;
    qint64 m_startedMs = 0;
};
