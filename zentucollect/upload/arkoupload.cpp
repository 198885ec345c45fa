#include "upload/arkoupload.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QUrl>

#include <cstdint>
#include <mutex>
#include <utility>

#include "config/collectsettings.h"
#include "hx/hxcom.h"
#include "hx/hxhttp.h"
#include "hx/hxjson.h"
#include "host/logrecord.h"
#include "hostservices.h"
#include "platform/platform.h"
#include "resumestate.h"
#include "upload/uploadanswer.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "utils/threadutil.h"

using namespace UploadAnswer;

namespace {

constexpr qint64 TOKEN_THROTTLE_SECONDS = 300;
constexpr int TOKEN_APP_ID = 1004;
const char* const kCategory = "collect";
const char* const kArchiveContentType = "application/x-7z-compressed";
// Back-off of a failed step: 60 s, doubling with every failure in a row, at
// most 30 min (component clock).
constexpr qint64 kFirstBackoffMs = 60 * 1000;
constexpr qint64 kLongestBackoffMs = 30 * 60 * 1000;
// The host answers a ticket request on a thread of its own, at once when it
// can; a ticket that has not come within 5 min is given up and asked for
// again after the back-off.
constexpr qint64 kTicketWaitMs = 5 * 60 * 1000;

// The time of the latest accepted ticket request, shared by every upload of
// the process so that a run of refusals cannot flood the log API server.
// Main thread only.
bool g_throttleClockSet = false;
qint64 g_throttleClockMs = 0;

// Reads up to one part at `offset` into `part`, whose room is re-used;
// empty when nothing could be read (also when the archive is no regular file
// or a link).
void readPart(const QString& file, qint64 offset, QByteArray* part)
{
    part->resize(0);
    if (offset < 0)
        return;
    const int fd = FileUtil::OpenForReading(QFile::encodeName(file).toStdString(), nullptr, nullptr);
    if (fd < 0)
        return;
    part->resize(ZoneUploadThread::PART_SIZE);
    const qint64 filled = FileUtil::ReadFullAt(fd, part->data(), ZoneUploadThread::PART_SIZE, offset);
    FileUtil::CloseFile(fd);
    part->resize(static_cast<qsizetype>(filled > 0 ? filled : 0));
}

HxHttpResponse* responseOf(QObject* sender)
{
    return qobject_cast<HxHttpResponse*>(sender);
}


} // namespace

// ---------------------------------------------------------------------------
// ZoneUploadThread

ZoneUploadThread::ZoneUploadThread(QObject* parent) : QThread(parent)
{
    // stopThread asks for an interruption; the transfer itself ends on it.
    m_http.SetAbortCheck([this] { return isInterruptionRequested(); });
}

ZoneUploadThread::~ZoneUploadThread()
{
    stopThread(this);
}

bool ZoneUploadThread::setRequest(const QString& url, const QString& authorization)
{
    if (isRunning())
        return false;
    m_url = url;
    m_authorization = authorization;
    return true;
}

bool ZoneUploadThread::setPart(const QString& file, int partNumber)
{
    if (isRunning())
        return false;
    m_file = file;
    m_partNumber = partNumber;
    m_lastPart = partNumber;
    m_partUrl = nullptr;
    m_generation.fetch_add(1);
    return true;
}

bool ZoneUploadThread::setFollowingParts(int lastPart, std::function<QString(int)> partUrl)
{
    if (isRunning())
        return false;
    m_lastPart = partUrl ? lastPart : m_partNumber;
    m_partUrl = std::move(partUrl);
    return true;
}

bool ZoneUploadThread::setBeforeFirstPart(std::function<void()> task)
{
    if (isRunning())
        return false;
    // Taken over by the run under the same lock as the part buffers.
    const std::lock_guard<std::mutex> lock(m_partsLock);
    m_beforeFirstPart = std::move(task);
    return true;
}

void ZoneUploadThread::discardPendingResults()
{
    m_generation.fetch_add(1);
    const std::lock_guard<std::mutex> lock(m_partsLock);
    m_part.clear();
    m_nextPart.clear();
}

void ZoneUploadThread::takePart(int partNumber)
{
    if (m_nextPartNumber == partNumber && !m_nextPart.isEmpty())
        m_part.swap(m_nextPart);
    else
        readPart(m_file, static_cast<qint64>(partNumber) * PART_SIZE, &m_part);
    m_nextPartNumber = -1;
}

void ZoneUploadThread::readAhead(int partNumber)
{
    readPart(m_file, static_cast<qint64>(partNumber) * PART_SIZE, &m_nextPart);
    m_nextPartNumber = partNumber;
}

ZoneUploadThread::PartOutcome ZoneUploadThread::sendPart(int partNumber, const QString& url)
{
    PartOutcome outcome;
    const qint64 offset = static_cast<qint64>(partNumber) * PART_SIZE;
    const qint64 size = QFileInfo(m_file).size();
    if (size < offset) {
        outcome.result = 1;
        return outcome;
    }
    takePart(partNumber);
    if (m_part.isEmpty()) {
        outcome.result = 2;
        return outcome;
    }
    if (isInterruptionRequested()) {
        outcome.stopped = true;
        return outcome;
    }
    const std::uint64_t started = platform::tickCountMs();
    m_http.SetConfig(0);
    m_http.Open();
    const QString headers =
        QStringLiteral("%1:%2\r\n").arg(QStringLiteral("Authorization"), m_authorization);
    // The part that follows, if this run goes on, is read while this one's
    // answer is awaited.
    if (partNumber < m_lastPart)
        m_http.SetAwaitingAnswerTask([this, partNumber] { readAhead(partNumber + 1); });
    outcome.sent = m_http.SendRequest(url.toStdString(), headers.toStdString(), m_part.constData(),
                                      static_cast<std::size_t>(m_part.size()), "PUT");
    m_http.SetAwaitingAnswerTask(nullptr);
    m_http.Close();
    outcome.requested = true;
    outcome.durationMs = platform::tickCountMs() - started;
    outcome.status = m_http.GetStatusCode();
    // A part ended by stopThread reports nothing: its owner has moved on.
    outcome.stopped = isInterruptionRequested();
    if (outcome.sent) {
        if (outcome.status == 200) {
            outcome.result = 0;
        } else {
            outcome.result = 3;
            outcome.code = static_cast<int>(outcome.status);
        }
    }
    return outcome;
}

void ZoneUploadThread::run()
{
    // Results of earlier runs that are still queued no longer count.
    const quint64 generation = m_generation.fetch_add(1) + 1;
    // The buffers and the client as the previous run left them.
    const std::lock_guard<std::mutex> lock(m_partsLock);
    m_nextPartNumber = -1;
    if (m_beforeFirstPart)
        std::exchange(m_beforeFirstPart, nullptr)();
    for (int part = m_partNumber;; ++part) {
        const PartOutcome outcome = sendPart(part, part == m_partNumber ? m_url : m_partUrl(part));
        if (outcome.requested) {
            ZLOG << "ZoneUploadThread upload file httpDuration=[" << outcome.durationMs
                 << "], http status=[" << outcome.status << "], successed=["
                 << (outcome.sent ? 1 : 0) << "]";
        }
        if (outcome.stopped)
            return;
        ZLOG << "ZoneUploadThread upload file result=[" << outcome.result << "]";
        const int result = outcome.result;
        const int code = outcome.code;
        QMetaObject::invokeMethod(
            this, [this, generation, result, code] { deliverResult(generation, result, code); },
            Qt::QueuedConnection);
        // Only a stored part lets the run go on, with the next one.
        if (result != 0 || part >= m_lastPart || isInterruptionRequested())
            return;
    }
}

void ZoneUploadThread::deliverResult(quint64 generation, int result, int code)
{
    if (generation != m_generation.load())
        return;
    emit signalZoneUploadResult(result, code);
}

// ---------------------------------------------------------------------------
// ArkoUpload

ArkoUpload::ArkoUpload(QObject* parent) : QObject(parent), m_waitTimer(this)
{
    m_waitTimer.setSingleShot(true);
    m_waitTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_waitTimer, &QTimer::timeout, this, [this] { _onWaitEnded(); });
    auto* tickets = HostServices::service<hx::IZentuLoginTicket>(hx::kLoginTicketService,
                                                                 hx::kILoginTicket);
    if (tickets) {
        tickets->SigTicketArrived.connect(this, &ArkoUpload::slotGetLoginTicket);
        tickets->Release();
    }
    m_zoneThread = new ZoneUploadThread(this);
    connect(m_zoneThread, &ZoneUploadThread::signalZoneUploadResult, this,
            &ArkoUpload::slotFinishZoneUpload);
}

ArkoUpload::~ArkoUpload()
{
    disconnect_all();
    delete m_zoneThread;
}

bool ArkoUpload::startUpload(const QString& file, bool bResume)
{
    if (m_bWorked) {
        ZLOG << "m_bWorked: true";
        return false;
    }
    ZLOG << "start upload, file: " << file << ", bResume: " << bResume;
    m_bWorked = true;
    m_file = file;
    m_partNumber = 0;
    m_partsRunTo = -1;
    m_retryAttempt = 0;
    m_startedMs = CollectClock::nowMs();
    m_waitTimer.stop();
    m_wait = Wait::None;
    if (bResume) {
        m_uploadId = m_resume.value(QStringLiteral("uploadId"));
        m_chunk = m_resume.value(QStringLiteral("chunk"));
        m_zone = m_resume.value(QStringLiteral("zone"));
        if (!m_uploadId.isEmpty() && !m_chunk.isEmpty() && !m_zone.isEmpty()) {
            getTicketForToken(Step::QueryFileIsUpload, true);
            return true;
        }
    }
    getTicketForToken(Step::InitZoneUpload, true);
    return true;
}

void ArkoUpload::stop()
{
    if (!m_bWorked)
        return;
    m_bWorked = false;
    m_partsRunTo = -1;
    m_pendingResponse = nullptr;
    m_sendingRequest = 0;
    m_waitTimer.stop();
    m_wait = Wait::None;
    if (m_zoneThread) {
        stopThread(m_zoneThread);
        m_zoneThread->discardPendingResults();
    }
}

bool ArkoUpload::isWorking() const
{
    return m_bWorked;
}

void ArkoUpload::_send(HxHttpRequest* request, const QString& url, const char* slot)
{
    const quint64 number = ++m_requestNumber;
    m_pendingResponse = nullptr;
    // An answer delivered before the facility has returned is this request's.
    m_sendingRequest = number;
    HxHttpResponse* response =
        request ? HxHttpManager::get(request, this, slot)
                : HxHttpManager::getNocachedResponse(url, QString::fromLatin1(kCategory), this, slot);
    // Unless that answer has already sent the next request.
    if (m_sendingRequest == number) {
        m_sendingRequest = 0;
        m_pendingResponse = response;
    }
}

ArkoUpload::Answer ArkoUpload::_takeAnswer(bool bSuccessed) const
{
    Answer answer;
    if (!m_bWorked)
        answer.kind = AnswerKind::Idle;
    else if (_isStaleAnswer())
        answer.kind = AnswerKind::Stale;
    else if (!bSuccessed)
        answer.kind = AnswerKind::Failed;
    else if ((answer.response = responseOf(sender())))
        answer.kind = AnswerKind::Response;
    else
        answer.kind = AnswerKind::Missing;
    return answer;
}

bool ArkoUpload::_isStaleAnswer() const
{
    // Only the answer to the latest request counts: one that was still on
    // its way when the upload was stopped (and perhaps started again) must
    // not move the new upload.
    const QObject* answer = sender();
    if (!answer || m_sendingRequest != 0)
        return false;
    return answer != m_pendingResponse.data();
}

// The steps' names: the invokable methods that a token starts by name, and
// the texts of the log lines.
const char* ArkoUpload::stepName(Step step)
{
    switch (step) {
    case Step::InitZoneUpload:
        return "initZoneUpload";
    case Step::UploadZoneData:
        return "uploadZoneData";
    case Step::ReportFinshUpload:
        return "reportFinshUpload";
    case Step::QueryZoneNumber:
        return "queryZoneNumber";
    case Step::QueryFileIsUpload:
        return "queryFileIsUpload";
    case Step::RequestUploadToken:
        return "requestUploadToken";
    case Step::GetTicketForToken:
        return "getTicketForToken";
    }
    return "";
}

// --- upload token ----------------------------------------------------------

void ArkoUpload::getTicketForToken(Step step, bool force)
{
    const qint64 now = CollectClock::nowMs();
    if (!g_throttleClockSet) {
        g_throttleClockSet = true;
        g_throttleClockMs = now;
    }
    if (!force && now - g_throttleClockMs < TOKEN_THROTTLE_SECONDS * 1000) {
        ZLOG << "getTicketForToken call frequently, stop this";
        if (m_bWorked)
            _deferTokenRequest(step);
        return;
    }
    ZLOG << "getTicketForToken: " << stepName(step) << ", force: " << force;
    g_throttleClockMs = now;
    m_methodAfterToken = QString::fromLatin1(stepName(step));

    auto* tickets = HostServices::service<hx::IZentuLoginTicket>(hx::kLoginTicketService,
                                                                 hx::kILoginTicket);
    if (!tickets) {
        _retryLater(Step::GetTicketForToken);
        return;
    }
    ++m_ticketCookie;
    m_ticketTaken = false;
    // Before the request: the service may answer at once, on this thread.
    if (m_bWorked)
        _startWait(Wait::Ticket, kTicketWaitMs);
    tickets->RequestTicket(m_ticketCookie);
    ZLOG << "doGetTicket: " << m_ticketCookie;
    tickets->Release();
}

void ArkoUpload::slotGetLoginTicket(uint cookie, std::wstring data)
{
    // The host raises the ticket event on a thread of its choosing; the
    // members belong to the owner's thread, so the answer is handed over
    // there (at once when the event already comes on it).
    const QString ticket = QString::fromStdWString(data);
    QMetaObject::invokeMethod(
        this, [this, cookie, ticket] { _takeLoginTicket(cookie, ticket); }, Qt::AutoConnection);
}

void ArkoUpload::_takeLoginTicket(uint cookie, const QString& ticket)
{
    if (!m_bWorked || cookie != m_ticketCookie || m_ticketTaken)
        return;
    m_ticketTaken = true;
    m_waitTimer.stop();
    m_wait = Wait::None;
    requestUploadToken(ticket);
}

void ArkoUpload::requestUploadToken(const QString& ticket)
{
    if (!m_bWorked)
        return;
    HxJsonRW data;
    data.setValue(QStringLiteral("fileName"), FileUtil::GetFileName(m_file), HxJsonRW::String);
    const QString url = QStringLiteral("%1?appId=%2&data=%3")
                            .arg(CollectSettings::logApiBaseUrl() +
                                     QStringLiteral("/1.0/check/getToken"),
                                 QString::number(TOKEN_APP_ID),
                                 QString::fromLatin1(QUrl::toPercentEncoding(
                                     QString::fromUtf8(data.save())))) +
                        QStringLiteral("&sign=%1")
                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
    _send(nullptr, url, "1slotGetUploadToken(bool)");
}

void ArkoUpload::slotGetUploadToken(bool bSuccessed)
{
    const Answer answer = _takeAnswer(bSuccessed);
    switch (answer.kind) {
    case AnswerKind::Idle:
        ZLOG << "m_bWorked: " << false;
        return;
    case AnswerKind::Stale:
        return;
    case AnswerKind::Failed:
        ZLOG << "bSuccessed: " << false;
        _retryLater(Step::RequestUploadToken);
        return;
    case AnswerKind::Missing:
        ZLOG << "response is null ";
        _retryLater(Step::RequestUploadToken);
        return;
    case AnswerKind::Response:
        break;
    }
    HxHttpResponse* response = answer.response;
    const QByteArray body = response->readAll();
    const QString logged = bodyForLog(body, tokenInAnswer(body));
    ZLOG << "jsonBytes: " << logged;

    QString value;
    const TokenResult result = readToken(body, &value);
    if (result != TokenResult::Ok) {
        if (result == TokenResult::NotJson)
            ZLOG << "jsonBytes error: " << logged;
        else if (result == TokenResult::Unusable)
            ZLOG << "slotGetUploadToken token is not usable";
        _retryLater(Step::RequestUploadToken);
        return;
    }
    m_token = value;
    if (!m_methodAfterToken.isEmpty()) {
        ZLOG << "slotGetUploadToken success, m_methodAfterToken = [" << m_methodAfterToken
             << "]";
        QMetaObject::invokeMethod(this, m_methodAfterToken.toLatin1().constData(),
                                  Qt::AutoConnection);
    }
}

// --- multipart upload ------------------------------------------------------

QString ArkoUpload::_encodedFileName() const
{
    return QString::fromLatin1(QUrl::toPercentEncoding(FileUtil::GetFileName(m_file)));
}

QString ArkoUpload::_zoneUrl(const QString& query) const
{
    return CollectSettings::storageScheme() + QStringLiteral("://") + m_zone +
           QLatin1Char('/') + _encodedFileName() + QLatin1Char('?') + query;
}

bool ArkoUpload::_zoneIsUsable() const
{
    return isPlainHostName(m_zone);
}

void ArkoUpload::queryFileIsUpload()
{
    if (!m_bWorked) {
        ZLOG << "m_bWorked: " << false;
        return;
    }
    ZLOG << "queryFileIsUpload m_file=[" << m_file << "]";
    const QString url = CollectSettings::storageScheme() + QStringLiteral("://") +
                        CollectSettings::downloadHost() + QLatin1Char('/') + _encodedFileName() +
                        QStringLiteral("?fileinformation");
    auto* request = new HxHttpRequest(url, QString::fromLatin1(kCategory),
                                      HxHttpCachePolicy_Default, false);
    request->addHeader("Authorization", m_token.toUtf8());
    _send(request, QString(), "1slotQueryFile(bool)");
}

void ArkoUpload::initZoneUpload()
{
    if (!m_bWorked)
        return;
    ZLOG << "initZoneUpload m_file=[" << m_file << "]";
    const QString host = CollectSettings::uploadHost();
    const QString url = CollectSettings::storageScheme() + QStringLiteral("://") + host +
                        QLatin1Char('/') + _encodedFileName() + QStringLiteral("?uploads");
    auto* request = new HxHttpRequest(url, QString::fromLatin1(kCategory),
                                      HxHttpCachePolicy_Default, true);
    request->addHeader("Host", host.toUtf8());
    request->addHeader("Authorization", m_token.toUtf8());
    request->addHeader("Content-Type", kArchiveContentType);
    _send(request, QString(), "1slotInitZoneUpload(bool)");
}

void ArkoUpload::queryZoneNumber()
{
    if (!m_bWorked)
        return;
    ZLOG << "queryZoneNumber m_file=[" << m_file << "]";
    if (!_zoneIsUsable()) {
        // Logged here, not in the check, so the line carries the step's name.
        ZLOG << "zone is not a plain host name, upload stalled, zone=[" << m_zone << "]";
        _retryLater(Step::QueryZoneNumber);
        return;
    }
    const QString url = _zoneUrl(
        QStringLiteral("getlastpart&uploadid=%1")
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(m_uploadId))));
    auto* request = new HxHttpRequest(url, QString::fromLatin1(kCategory),
                                      HxHttpCachePolicy_Default, false);
    request->addHeader("Authorization", m_token.toUtf8());
    _send(request, QString(), "1slotZoneNumber(bool)");
}

void ArkoUpload::uploadZoneData()
{
    if (!m_bWorked)
        return;
    ZLOG << "uploadZoneData m_file=[" << m_file << "], m_partNumber=[" << m_partNumber << "]";
    // The part thread has gone on with this part after the previous one was
    // stored: its result is on the way.
    if (m_partNumber <= m_partsRunTo)
        return;
    const qint64 offset = static_cast<qint64>(m_partNumber) * ZoneUploadThread::PART_SIZE;
    const qint64 size = QFileInfo(m_file).size();
    if (offset >= size) {
        _writeResumeValuesNow();
        reportFinshUpload();
        return;
    }
    if (!_zoneIsUsable()) {
        _writeResumeValuesNow();
        ZLOG << "zone is not a plain host name, upload stalled, zone=[" << m_zone << "]";
        _retryLater(Step::UploadZoneData);
        return;
    }
    if (!m_zoneThread) {
        _writeResumeValuesNow();
        return;
    }
    if (m_zoneThread->isRunning())
        stopThread(m_zoneThread);
    // The part URLs, built from copies, so the part thread can build them too.
    const QString prefix = _zoneUrl(QString());
    const QString uploadId = QString::fromLatin1(QUrl::toPercentEncoding(m_uploadId));
    const auto partUrl = [prefix, uploadId](int part) {
        return prefix + QStringLiteral("partnumber=%1&uploadid=%2").arg(QString::number(part), uploadId);
    };
    const int lastPart = static_cast<int>((size - 1) / ZoneUploadThread::PART_SIZE);
    m_zoneThread->setRequest(partUrl(m_partNumber), m_token);
    m_zoneThread->setPart(m_file, m_partNumber);
    m_zoneThread->setFollowingParts(lastPart, partUrl);
    // The resume write syncs its file to the disk: the part thread does it
    // before the first part, so it is on the disk before any part goes out
    // and before any result comes back.
    if (!m_resumeToWrite.isEmpty()) {
        const std::function<bool()> write = m_resume.writeLater(std::exchange(m_resumeToWrite, {}));
        m_zoneThread->setBeforeFirstPart([write] { write(); });
    }
    m_partsRunTo = lastPart;
    restartThread(m_zoneThread);
}

void ArkoUpload::_writeResumeValuesNow()
{
    if (!m_resumeToWrite.isEmpty())
        m_resume.setValues(std::exchange(m_resumeToWrite, {}));
}

void ArkoUpload::reportFinshUpload()
{
    if (!m_bWorked)
        return;
    ZLOG << "reportFinshUpload m_file=[" << m_file << "], m_partNumber=[" << m_partNumber << "]";
    if (!_zoneIsUsable()) {
        ZLOG << "zone is not a plain host name, upload stalled, zone=[" << m_zone << "]";
        _retryLater(Step::ReportFinshUpload);
        return;
    }
    const QString url = _zoneUrl(QStringLiteral("uploadid=%1").arg(
        QString::fromLatin1(QUrl::toPercentEncoding(m_uploadId))));
    HxJsonRW body;
    body.setValue(QStringLiteral("partcount"), QString::number(m_partNumber), HxJsonRW::Number);
    auto* request = new HxHttpRequest(url, QString::fromLatin1(kCategory),
                                      HxHttpCachePolicy_Default, true);
    request->addHeader("Authorization", m_token.toUtf8());
    request->addHeader("Content-Type", kArchiveContentType);
    request->setBody(body.save());
    _send(request, QString(), "1slotFinishUpload(bool)");
}

void ArkoUpload::slotFinishZoneUpload(int result, int code)
{
    if (!m_bWorked)
        return;
    // Any outcome but a stored part has ended the part thread's run.
    if (result != 0)
        m_partsRunTo = -1;
    if (result == 0) {
        // A stored part is progress: the next failure waits the shortest time.
        m_retryAttempt = 0;
        ++m_partNumber;
        uploadZoneData();
    } else if (result == 3 && code == 403) {
        getTicketForToken(Step::UploadZoneData, false);
    } else {
        _retryLater(Step::UploadZoneData);
    }
}

void ArkoUpload::slotInitZoneUpload(bool bSuccessed)
{
    const Answer taken = _takeAnswer(bSuccessed);
    if (!taken.taken())
        return;
    HxHttpResponse* response = taken.response;
    if (!response) {
        _retryLater(Step::InitZoneUpload);
        return;
    }
    if (response->status() == 403) {
        getTicketForToken(Step::InitZoneUpload, false);
        return;
    }
    Initiate answer;
    const InitiateResult result = readInitiate(response->readAll(), &answer);
    if (result != InitiateResult::Ok) {
        // A refused zone is checked before anything is kept, so that it
        // never reaches the resume file either.
        if (result == InitiateResult::ZoneRefused)
            ZLOG << "zone is not a plain host name, upload stalled, zone=[" << answer.zone << "]";
        _retryLater(Step::InitZoneUpload);
        return;
    }
    m_uploadId = answer.uploadId;
    m_chunk = answer.chunk;
    m_zone = answer.zone;
    m_resumeToWrite = {{QStringLiteral("uploadId"), m_uploadId},
                       {QStringLiteral("chunk"), m_chunk},
                       {QStringLiteral("zone"), m_zone}};
    uploadZoneData();
    _writeResumeValuesNow(); // unless uploadZoneData has taken them
}

void ArkoUpload::slotQueryFile(bool bSuccessed)
{
    const Answer answer = _takeAnswer(bSuccessed);
    if (!answer.taken())
        return;
    if (answer.kind == AnswerKind::Failed) {
        initZoneUpload();
        return;
    }
    HxHttpResponse* response = answer.response;
    if (!response) {
        _retryLater(Step::QueryFileIsUpload);
        return;
    }
    if (response->status() == 403) {
        getTicketForToken(Step::QueryFileIsUpload, false);
        return;
    }
    bool stored = false;
    if (!readFileStatus(response->readAll(), &stored)) {
        _retryLater(Step::QueryFileIsUpload);
        return;
    }
    if (stored)
        notifyUploadFinished();
    else
        queryZoneNumber();
}

void ArkoUpload::slotZoneNumber(bool bSuccessed)
{
    const Answer answer = _takeAnswer(bSuccessed);
    if (!answer.taken())
        return;
    if (answer.kind == AnswerKind::Failed) {
        initZoneUpload();
        return;
    }
    HxHttpResponse* response = answer.response;
    if (!response) {
        _retryLater(Step::QueryZoneNumber);
        return;
    }
    if (response->status() == 403) {
        getTicketForToken(Step::QueryZoneNumber, false);
        return;
    }
    // An unreadable answer leaves the upload going on from the current part.
    int next = 0;
    if (readLastPart(response->readAll(), &next))
        m_partNumber = next;
    uploadZoneData();
}

void ArkoUpload::slotFinishUpload(bool bSuccessed)
{
    const Answer answer = _takeAnswer(bSuccessed);
    if (!answer.taken())
        return;
    HxHttpResponse* response = answer.response;
    switch (readComplete(response != nullptr, response ? response->status() : 0)) {
    case CompleteResult::Stored:
        notifyUploadFinished();
        break;
    case CompleteResult::TokenRefused:
        getTicketForToken(Step::ReportFinshUpload, false);
        break;
    case CompleteResult::Failed:
        _retryLater(Step::ReportFinshUpload);
        break;
    }
}

void ArkoUpload::notifyUploadFinished()
{
    const QString url = CollectSettings::storageScheme() + QStringLiteral("://") +
                        CollectSettings::downloadHost() + QLatin1Char('/') + _encodedFileName();
    m_waitTimer.stop();
    m_wait = Wait::None;
    emit signalArkoUploadFinished(m_file, url);
    m_bWorked = false;
}

// --- retries -----------------------------------------------------------------

void ArkoUpload::_startWait(Wait wait, qint64 componentMs)
{
    m_wait = wait;
    // One more millisecond: a wait never ends before its time on the
    // component's clock (the throttle compares exactly).
    m_waitTimer.start(CollectClock::scaledIntervalMs(static_cast<int>(componentMs)) + 1);
}

void ArkoUpload::_onWaitEnded()
{
    const Wait wait = m_wait;
    m_wait = Wait::None;
    if (!m_bWorked)
        return;
    switch (wait) {
    case Wait::None:
        return;
    case Wait::Ticket:
        // A ticket that comes after all is dropped as if taken.
        m_ticketTaken = true;
        _retryLater(Step::GetTicketForToken);
        return;
    case Wait::Backoff:
        if (_retryLimitReached())
            _giveUp(m_failedStep);
        else
            _retryUpload();
        return;
    case Wait::Throttle:
        if (_retryLimitReached())
            _giveUp(Step::GetTicketForToken);
        else
            getTicketForToken(m_deferredStep, false);
        return;
    }
}

bool ArkoUpload::_retryLimitReached() const
{
    return CollectClock::nowMs() - m_startedMs >= CollectSettings::uploadRetryLimitSeconds() * 1000;
}

qint64 ArkoUpload::_untilRetryLimitMs() const
{
    const qint64 left =
        CollectSettings::uploadRetryLimitSeconds() * 1000 - (CollectClock::nowMs() - m_startedMs);
    return left > 1 ? left : 1;
}

void ArkoUpload::_retryLater(Step step)
{
    if (!m_bWorked)
        return;
    if (_retryLimitReached()) {
        _giveUp(step);
        return;
    }
    ++m_retryAttempt;
    qint64 delay = kFirstBackoffMs;
    for (int i = 1; i < m_retryAttempt && delay < kLongestBackoffMs; ++i)
        delay *= 2;
    delay = qMin(qMin(delay, kLongestBackoffMs), _untilRetryLimitMs());
    ZLOG << "upload step failed, retry: step=[" << stepName(step) << "], attempt=[" << m_retryAttempt
         << "], in [" << (delay + 999) / 1000 << "] s";
    m_failedStep = step;
    _startWait(Wait::Backoff, delay);
}

void ArkoUpload::_retryUpload()
{
    const bool resumable =
        !m_uploadId.isEmpty() && !m_chunk.isEmpty() && !m_zone.isEmpty() && _zoneIsUsable();
    const Step step = resumable ? Step::QueryFileIsUpload : Step::InitZoneUpload;
    // A token that has expired meanwhile is refused with 403 and refreshed.
    if (m_token.isEmpty())
        getTicketForToken(step, false);
    else
        QMetaObject::invokeMethod(this, stepName(step), Qt::DirectConnection);
}

void ArkoUpload::_deferTokenRequest(Step step)
{
    if (_retryLimitReached()) {
        _giveUp(Step::GetTicketForToken);
        return;
    }
    const qint64 waited = CollectClock::nowMs() - g_throttleClockMs;
    const qint64 left = qMin(qMax<qint64>(TOKEN_THROTTLE_SECONDS * 1000 - waited, 1),
                             _untilRetryLimitMs());
    ZLOG << "token request for " << stepName(step) << " waits [" << (left + 999) / 1000
         << "] s for the throttle";
    m_deferredStep = step;
    _startWait(Wait::Throttle, left);
}

void ArkoUpload::_giveUp(Step step)
{
    ZLOG << "upload not finished after [" << CollectSettings::uploadRetryLimitSeconds()
         << "] s, giving up at step=[" << stepName(step) << "]";
    emit signalArkoUploadGaveUp(m_file);
    if (m_bWorked)
        stop();
}
