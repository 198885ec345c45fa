/*
 * Tests the component's entry: the createComInstance factory, the object it hands out, and the
 * built library itself. Most tests call the factory linked into the test program, which returns
 * one shared object, so state left by one test would reach the next. That is why a test that
 * starts the object stops or deletes it before its host goes out of scope. The last two tests work
 * on the library file instead, one listing its exports and one loading a private copy.
 */
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include "componentcopy.h"
#include "fakehost.h"
#include "hx/hxcomponententry.h"
#include "logcapture.h"
#include "tempdir.h"
#include "zentucollect.h"
#include "zentucollectwork.h"

namespace {

hx::IHxUnknown* collectObject()
{
    void* out = nullptr;
    if (createComInstance("com.zentu.collect", nullptr, &out) != hx::kS_OK)
        return nullptr;
    return static_cast<hx::IHxUnknown*>(out);
}

// The factory gives out a void pointer, so the way to the concrete class goes through void and the
// collect interface. These casts check nothing at run time; they rely on the interfaces sharing
// one address, which AnswersItsThreeInterfaceNames verifies.
ZentuComCollectEntry* entryObject()
{
    return static_cast<ZentuComCollectEntry*>(static_cast<hx::IZentuComCollect*>(
        static_cast<void*>(collectObject())));
}

} // namespace

TEST(EntryFactory, HandsOutTheSameObjectEveryTime)
{
    void* first = nullptr;
    void* second = nullptr;
    EXPECT_EQ(createComInstance("com.zentu.collect", nullptr, &first), hx::kS_OK);
    EXPECT_EQ(createComInstance("com.zentu.collect", nullptr, &second), hx::kS_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
}

// The name must match exactly: a trailing space is enough for a refusal.
TEST(EntryFactory, RefusesWhatItCannotMake)
{
    hx::IHxUnknown* outer = collectObject();
    ASSERT_NE(outer, nullptr);
    int marker = 0;
    struct Case {
        const char* name;
        hx::IHxUnknown* outer;
        bool nullOut;
        hx::HRESULT32 expected;
        bool outTouched;
    } cases[] = {
        {"com.zentu.other", nullptr, false, hx::kE_FAIL, false},
        {"com.zentu.collect ", nullptr, false, hx::kE_FAIL, false},
        {"", nullptr, false, hx::kE_FAIL, false},
        {"com.zentu.collect", outer, false, hx::kCLASS_E_NOAGGREGATION, false},
        {"com.zentu.collect", nullptr, true, hx::kE_POINTER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a known address that is not null reveals any write by the factory, even
        // one of null.
        void* out = &marker;
        EXPECT_EQ(createComInstance(c.name, c.outer, c.nullOut ? nullptr : &out), c.expected);
        EXPECT_EQ(out, &marker) << "the out pointer must stay untouched";
    }
    // With everything null the answer is kE_FAIL, not kE_POINTER, so a bad name takes precedence
    // over a missing out pointer.
    EXPECT_EQ(createComInstance(nullptr, nullptr, nullptr), hx::kE_FAIL);
}

TEST(EntryObject, AnswersItsThreeInterfaceNames)
{
    hx::IHxUnknown* unknown = collectObject();
    ASSERT_NE(unknown, nullptr);
    for (const char* name : {"IUnk_UUID", "IZentuComCollect_UUID", "IHxComponentEntry_UUID"}) {
        SCOPED_TRACE(name);
        const std::string copy(name); // compared by text, not by pointer
        void* out = nullptr;
        EXPECT_TRUE(unknown->QueryInterface(copy.c_str(), &out));
        // The object answers with the same address for all three names, so callers may treat the
        // pointer as any of these interfaces.
        EXPECT_EQ(out, static_cast<void*>(unknown));
    }
    // Names are compared whole and by letter case. On refusal QueryInterface sets the out pointer
    // to null, unlike the factory, which leaves it alone.
    for (const char* name : {"IZentuAuthentication_UUID", "iunk_uuid", "", "IUnk_UUID2"}) {
        SCOPED_TRACE(name);
        int marker = 0;
        void* out = &marker;
        EXPECT_FALSE(unknown->QueryInterface(name, &out));
        EXPECT_EQ(out, nullptr);
    }
    // The variable's own address serves as a start value that is not null, so that the reset can
    // be seen.
    void* out = &out;
    EXPECT_FALSE(unknown->QueryInterface(nullptr, &out));
    EXPECT_EQ(out, nullptr);
}

// The calls go through the interface's virtual table, so a slot out of place would run the wrong
// method.
TEST(EntryObject, TableSlotsInOrder)
{
    auto* entry = static_cast<hx::IZentuComCollect*>(static_cast<void*>(collectObject()));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Reserved(), 0);
    // Two calls in a row return the same number, so AddRef does not count up. The object also has
    // to stay usable after the two Release calls below.
    EXPECT_EQ(entry->AddRef(), entry->AddRef());
    entry->Release();
    entry->Release();
    // Stopping what never started is fine, through either pair of slots.
    EXPECT_TRUE(entry->stopCollect());
    EXPECT_TRUE(entry->StopComponent());
}

// The refusal must leave no orchestrator behind and write exactly one log record, whose level,
// module, source and function are fixed too.
TEST(EntryObject, NullRootIsRefused)
{
    LogCapture log;
    ZentuComCollectEntry* entry = entryObject();
    EXPECT_FALSE(entry->startCollect(nullptr));
    EXPECT_EQ(entry->work(), nullptr);
    const QList<CapturedLog> records = log.records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, QStringLiteral("root is NULL."));
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].module, "ZentuCollect");
    EXPECT_EQ(records[0].source, "zentucollect");
    EXPECT_EQ(records[0].function, "ZentuComCollectEntry::startCollect");
}

TEST(EntryObject, SecondStartReplacesTheOrchestrator)
{
    TempHome home;
    FakeHost host;
    ZentuComCollectEntry* entry = entryObject();
    ASSERT_TRUE(entry->startCollect(host.root()));
    // A QPointer turns null when its object is destroyed. Comparing plain addresses would prove
    // nothing, as the second orchestrator might be given the memory of the first.
    QPointer<ZentuCollectWork> first = entry->work();
    ASSERT_FALSE(first.isNull());
    ASSERT_TRUE(entry->startCollect(host.root()));
    EXPECT_TRUE(first.isNull()) << "the first orchestrator must be gone";
    EXPECT_NE(entry->work(), nullptr);
    EXPECT_TRUE(entry->stopCollect());
    EXPECT_EQ(entry->work(), nullptr);
    // Stopping again with nothing running still succeeds.
    EXPECT_TRUE(entry->stopCollect());
}

TEST(EntryObject, StartComponentMakesTheBridgeWhateverTheStartReturned)
{
    TempHome home;
    FakeHost host;
    ZentuComCollectEntry* entry = entryObject();
    // Without a root the start reports failure and makes no orchestrator, yet the bridge behind
    // pellWork() exists afterwards. The second start below follows without a stop in between.
    EXPECT_FALSE(entry->StartComponent(nullptr));
    EXPECT_NE(entry->pellWork(), nullptr);
    EXPECT_EQ(entry->work(), nullptr);
    EXPECT_TRUE(entry->StartComponent(host.root()));
    EXPECT_NE(entry->pellWork(), nullptr);
    EXPECT_NE(entry->work(), nullptr);
    EXPECT_TRUE(entry->StopComponent());
    EXPECT_EQ(entry->pellWork(), nullptr);
    EXPECT_EQ(entry->work(), nullptr);
}

// The entry outlives the host here, so a root kept from the first run would point to a destroyed
// object at the second start.
TEST(EntryObject, StoppedRunLeavesNothingThatReachesItsRoot)
{
    TempHome home;
    LogCapture log;
    ZentuComCollectEntry* entry = entryObject();
    {
        FakeHost host;
        ASSERT_TRUE(entry->StartComponent(host.root()));
        EXPECT_TRUE(entry->StopComponent());
    } // the host lets its root go after the stop
    // Drops the records of the first run, so that the bridge lines gathered below come from the
    // second start alone.
    log.clear();
    // A start without a root still makes the bridge: it finds no root now.
    EXPECT_FALSE(entry->StartComponent(nullptr));
    EXPECT_NE(entry->pellWork(), nullptr);
    QStringList bridgeLines;
    for (const CapturedLog& r : log.records()) {
        if (r.function == "PellCollectWork::_init")
            bridgeLines << r.text;
    }
    // Exactly this one line shows that the bridge looked for a root and found none, rather than
    // using the old one.
    EXPECT_EQ(bridgeLines, QStringList{"create IZentuServiceConnectionExPtr fail!"});
    EXPECT_TRUE(entry->StopComponent());
}

TEST(EntryObject, DestroyedEntryIsMadeAfresh)
{
    TempHome home;
    FakeHost host;
    auto* entry = static_cast<hx::IZentuComCollect*>(static_cast<void*>(collectObject()));
    ASSERT_TRUE(entry->StartComponent(host.root()));
    // Deleted while still started, and through the interface pointer. The factory must notice that
    // its object is gone, or the next call would hand out a dangling pointer.
    delete entry; // slot 8
    hx::IHxUnknown* again = collectObject();
    ASSERT_NE(again, nullptr);
    void* out = nullptr;
    // The new object may sit at the old address, so the test checks that it answers instead of
    // comparing pointers.
    EXPECT_TRUE(again->QueryInterface("IZentuComCollect_UUID", &out));
}

TEST(ComponentLibrary, ExportsOnlyCreateComInstance)
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                    ComponentCopy::builtComponentPath()});
    ASSERT_TRUE(nm.waitForFinished(20000));
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    QStringList names;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A defined symbol is printed as address, type and name. The empty piece after the last
        // newline has fewer fields and is skipped.
        if (fields.size() >= 3)
            names << QString::fromUtf8(fields.last());
    }
    EXPECT_EQ(names, QStringList{QStringLiteral("createComInstance")});
}

TEST(ComponentLibrary, LoadedCopyHandsOutItsEntryAndRuns)
{
    TempHome home;
    FakeHost host;
    // No libPellCollect.so lies beside this copy; starting and stopping must succeed without it.
    ComponentCopy copy(false);
    ASSERT_TRUE(copy.isLoaded());
    hx::IZentuComCollect* entry = copy.entry();
    ASSERT_NE(entry, nullptr);
    void* unused = nullptr;
    void* out = &unused;
    EXPECT_TRUE(entry->QueryInterface("IHxComponentEntry_UUID", &out));
    EXPECT_EQ(out, static_cast<void*>(entry));
    EXPECT_TRUE(entry->StartComponent(host.root()));
    EXPECT_TRUE(entry->StopComponent());
}
