// The secondary collector bridge, run from a loaded copy of the component the
// way the host runs it: with and without libPellCollect.so beside it.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dlfcn.h>

#include "../entry/componentcopy.h"
#include "fakehost.h"
#include "hx/appdatapath.h"
#include "logcapture.h"
#include "tempdir.h"

namespace {

class BridgeTest : public ::testing::Test {
protected:
    // The bridge's connection: the one subscribed to the bridge's application.
    FakeServiceConnection* connectionFor(std::uint32_t appId) const
    {
        for (int i = 0; i < host.connectionCount(); ++i) {
            if (host.connection(i)->subscribedAppIds().contains(appId))
                return host.connection(i);
        }
        return nullptr;
    }
    QStringList collectorLines() const
    {
        QFile file(QString::fromStdWString(HxUtility::AppDataPath::GetLogPath()) +
                   QStringLiteral("/pellcollect.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    static bool isLoaded(const QString& path)
    {
        void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    }
    static QString hostFolderName()
    {
        return QFileInfo(QFileInfo(QStringLiteral(ZENTU_HXUI_LIBRARY)).absolutePath()).fileName();
    }

    TempHome home;
    FakeHost host;
    LogCapture log;
};

} // namespace

TEST_F(BridgeTest, WithoutTheLibraryTheErrorIsLoggedOnceAndTheChannelStillOpens)
{
    ComponentCopy copy(false);
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->StartComponent(host.root()));

    QList<CapturedLog> errors;
    for (const CapturedLog& r : log.records()) {
        if (r.text.startsWith(QLatin1String("loadlibrary error")))
            errors << r;
    }
    ASSERT_EQ(errors.size(), 1);
    const QString prefix = QStringLiteral("loadlibrary error, path=") + copy.pellCollectPath() + QStringLiteral(", err=");
    EXPECT_TRUE(errors[0].text.startsWith(prefix)) << errors[0].text.toStdString();
    EXPECT_GT(errors[0].text.size(), prefix.size()) << "the loader's message follows";
    EXPECT_EQ(errors[0].module, "PellCollectWork");
    EXPECT_EQ(errors[0].source, "pellcollectwork");
    EXPECT_EQ(errors[0].function, "PellCollectWork::_loadDll");
    EXPECT_EQ(errors[0].level, 1);
    EXPECT_EQ(errors[0].moduleFileName, "libzentucollect.so");

    FakeServiceConnection* bridge = connectionFor(10744);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->openFlags(), QList<int>{1});
    bridge->raiseData(bridge->openedCookies().value(0), "ignored"); // nothing to forward to
    EXPECT_TRUE(collectorLines().isEmpty());

    EXPECT_TRUE(entry->StopComponent());
    EXPECT_EQ(bridge->closedCookies(), bridge->openedCookies());
    EXPECT_EQ(host.liveReferences(), 0);
    EXPECT_EQ(host.referenceErrors(), 0);
}

TEST_F(BridgeTest, StartsTheCollectorAndForwardsEveryMessageOfItsChannel)
{
    host.setUserId(9007199254740993ull);
    ComponentCopy copy(true);
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->StartComponent(host.root()));
    EXPECT_TRUE(isLoaded(copy.pellCollectPath()));
    for (const CapturedLog& r : log.records())
        EXPECT_FALSE(r.text.startsWith(QLatin1String("loadlibrary error"))) << r.text.toStdString();

    FakeServiceConnection* bridge = connectionFor(10744);
    FakeServiceConnection* collect = connectionFor(10558);
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(collect, nullptr);
    ASSERT_NE(bridge, collect);
    bridge->raiseData(1, "first");                                 // on a host thread
    bridge->raiseData(99, std::string("a\nb\0c", 5));              // any cookie, any bytes
    collect->raiseData(collect->openedCookies().value(0), "mine"); // the orchestrator's channel
    bridge->raiseData(2, "", false);

    EXPECT_EQ(collectorLines(),
              (QStringList{QStringLiteral("StartLogCollectorSDK product=[ZENTU-PC] host=[%1] uid=[9007199254740993]")
                               .arg(hostFolderName()),
                           "EnablePullLog", "onRecvServiceData length=[5] data=[first]",
                           "onRecvServiceData length=[5] data=[a\\x0ab\\x00c]", "onRecvServiceData length=[0] data=[]"}));
    struct stat st {};
    const QByteArray logPath = QFile::encodeName(QString::fromStdWString(HxUtility::AppDataPath::GetLogPath()) +
                                                 QStringLiteral("/pellcollect.log"));
    ASSERT_EQ(::stat(logPath.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the collector's log is the user's alone, as zentu.log";

    EXPECT_TRUE(entry->StopComponent());
    EXPECT_FALSE(isLoaded(copy.pellCollectPath())) << "the bridge frees what it loaded";
    bridge->raiseData(3, "after the stop");
    EXPECT_EQ(collectorLines().size(), 5);
}

TEST_F(BridgeTest, EveryStartMakesAFreshBridge)
{
    ComponentCopy copy(true);
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->StartComponent(host.root()));
    EXPECT_FALSE(entry->StartComponent(nullptr)); // made whatever the start returned
    EXPECT_EQ(collectorLines().count(QStringLiteral("EnablePullLog")), 2);
    int bridges = 0;
    for (int i = 0; i < host.connectionCount(); ++i) {
        FakeServiceConnection* c = host.connection(i);
        if (c->subscribedAppIds().contains(10744)) {
            ++bridges;
            if (bridges == 1) {
                EXPECT_EQ(c->closedCookies(), c->openedCookies()) << "the earlier bridge left its channel";
            }
        }
    }
    EXPECT_EQ(bridges, 2);
    EXPECT_TRUE(entry->StopComponent());
}

TEST_F(BridgeTest, LibraryLoadedBeforeStaysLoaded)
{
    ComponentCopy copy(true);
    void* own = dlopen(QFile::encodeName(copy.pellCollectPath()).constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(own, nullptr);
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->StartComponent(host.root()));
    EXPECT_EQ(collectorLines().count(QStringLiteral("EnablePullLog")), 1) << "the loaded library is used";
    EXPECT_TRUE(entry->StopComponent());
    dlclose(own);
    EXPECT_TRUE(isLoaded(copy.pellCollectPath())) << "the bridge must not free a library it did not load";
}

TEST_F(BridgeTest, WithoutServiceConnectionTheFailureIsLogged)
{
    host.setComponentCreationFails(true);
    ComponentCopy copy(true);
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->StartComponent(host.root()));
    QStringList lines;
    for (const CapturedLog& r : log.records()) {
        if (r.function == "PellCollectWork::_init") {
            lines << r.text;
            EXPECT_EQ(r.source, "pellcollectwork");
            EXPECT_EQ(r.module, "ZentuCollect");
            EXPECT_EQ(r.level, 1);
        }
    }
    EXPECT_EQ(lines, QStringList{"create IZentuServiceConnectionExPtr fail!"});
    EXPECT_EQ(collectorLines().size(), 2) << "the collector is started all the same";
    EXPECT_TRUE(entry->StopComponent());
}
