#include "datareport/collectreporthelper.h"

#include <QByteArray>

#include <string>

#include "hx/hxcom.h"
#include "hx/hxjson.h"
#include "host/logrecord.h"
#include "hostservices.h"

namespace {
const wchar_t* const kProductKey = L"pczentu";
} // namespace

void CollectReportHelper::reportByPCSdkEx(HxJsonRW& writer, const char* eventId)
{
    const QByteArray text = writer.save();
    if (text.isEmpty())
        return;
    hx::IZentuDataReport* report =
        HostServices::service<hx::IZentuDataReport>(hx::kMainFrameService, hx::kIDataReport);
    if (report) {
        report->BeginReport(eventId, kProductKey);
        report->AddReportText(eventId, text.toStdString());
        report->SendReport(eventId);
    } else {
        ZLOG << "reportByPCSdkEx get IZentuDataReportPtr fail!";
    }
    writer.free();
    if (report)
        report->Release();
}
