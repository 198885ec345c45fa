#include "datareportservice.h"

#include <QDateTime>
#include <QFile>

#include <nlohmann/json.hpp>

#include "hostlog.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson recordText(const std::string& text)
{
    OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return OrderedJson(text);
    return parsed;
}

std::string localTimeText()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
}

std::string eventText(const char* eventId)
{
    return eventId ? std::string(eventId) : std::string();
}

} // namespace

DataReportService::DataReportService(QString filePath)
    : HxRefCounted(hx::kIDataReport), m_filePath(std::move(filePath))
{
}

void DataReportService::BeginReport(const char* eventId, const std::wstring& productKey)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PendingRecord& record = m_pending[eventText(eventId)];
    record.productKey = QString::fromStdWString(productKey).toStdString();
    record.text.clear();
}

void DataReportService::AddReportText(const char* eventId, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_pending.find(eventText(eventId));
    if (found == m_pending.end()) {
        HOSTLOG << "report text without a begun record, eventId=[" << QString::fromStdString(eventText(eventId)) << "]";
        return;
    }
    found->second.text += text;
}

void DataReportService::SendReport(const char* eventId)
{
    const std::string id = eventText(eventId);
    PendingRecord record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_pending.find(id);
        if (found == m_pending.end()) {
            HOSTLOG << "send without a begun record, eventId=[" << QString::fromStdString(id) << "]";
            return;
        }
        record = std::move(found->second);
        m_pending.erase(found);
    }
    OrderedJson line;
    line["eventId"] = id;
    line["productKey"] = record.productKey;
    line["text"] = recordText(record.text);
    line["time"] = localTimeText();
    // Invalid UTF-8 in a record must not lose the record: replace it.
    const std::string text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!appendLine(text))
        HOSTLOG << "data report not written, file=[" << m_filePath << "]";
}

// One write per line in append mode, so lines of two hosts sharing the file
// do not interleave.
bool DataReportService::appendLine(const std::string& line)
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    const qint64 written = file.write(line.data(), static_cast<qint64>(line.size()));
    return written == static_cast<qint64>(line.size());
}
