#include "utils/stagingnames.h"
#include "utils/uniquenames.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Listed {
    QString path;
    bool folder;
    QString target;
};

// Names in the staging folder, in list order.
TEST(StagingNames, EachPathItsOwnNameAndTheSamePathOnePlace)
{
    const QList<Listed> cases{
        {"/logs/a.log", false, "/stage/a.log"},
        {"/other/a.log", false, "/stage/a (2).log"},
        {"/third/A.LOG", false, "/stage/A (3).LOG"},        // letter case ignored
        {"/logs/a.log", false, "/stage/a.log"},             // listed again: the same place
        {"/logs/./a.log", false, "/stage/a.log"},           // the same path written otherwise
        {"/x/logs", true, "/stage/logs"},
        {"/y/logs/", true, "/stage/logs (2)"},
        {"/z/archive.tar.gz", false, "/stage/archive.tar.gz"},
        {"/w/archive.tar.gz", false, "/stage/archive.tar (2).gz"},
        {"/v/.profile", false, "/stage/.profile"},
        {"/u/.profile", false, "/stage/.profile (2)"},
        {"/t/a (2).log", false, "/stage/a (2) (2).log"},    // the numbered form is taken already
        {"/", true, "/stage/_"},
    };
    StagingNames names;
    for (const Listed& c : cases)
        EXPECT_EQ(names.target("/stage", c.path, c.folder).toStdString(), c.target.toStdString()) << c.path.toStdString();
    names.clear();
    EXPECT_EQ(names.target("/stage", "/other/a.log", false), "/stage/a.log");
}

TEST(UniqueNames, NumbersTheLastPartOfAnEntryPath)
{
    UniqueNames names(false);
    EXPECT_EQ(names.take("top/coll/ide.log", false), "top/coll/ide.log");
    EXPECT_EQ(names.take("top/coll/ide.log", false), "top/coll/ide (2).log");
    EXPECT_EQ(names.take("top/Coll/ide.log", false), "top/Coll/ide.log"); // case kept apart
    EXPECT_EQ(names.take("top.d/ide", false), "top.d/ide");
    EXPECT_EQ(names.take("top.d/ide", false), "top.d/ide (2)");         // no suffix in the last part
    EXPECT_EQ(names.take("b\xe9.log", false), "b\xe9.log");             // bytes that are not UTF-8
    EXPECT_EQ(names.take("b\xe9.log", false), "b\xe9 (2).log");
    EXPECT_EQ(names.count(), 7u);
}

// 20,000 files of one name: each name costs the same, so the whole run takes
// about as long as 20,000 different names (it was quadratic: 83 s).
TEST(StagingNames, TwentyThousandOfOneNameInLinearTime)
{
    StagingNames same;
    StagingNames distinct;
    QElapsedTimer sameTimer;
    sameTimer.start();
    QString last;
    for (int i = 0; i < 20000; ++i)
        last = same.target("/stage", QStringLiteral("/d%1/app.log").arg(i), false);
    const qint64 sameMs = sameTimer.elapsed();
    EXPECT_EQ(last, "/stage/app (20000).log");
    QElapsedTimer distinctTimer;
    distinctTimer.start();
    for (int i = 0; i < 20000; ++i)
        distinct.target("/stage", QStringLiteral("/d/app%1.log").arg(i), false);
    const qint64 distinctMs = distinctTimer.elapsed();
    // Far from the quadratic 10,000-fold; generous for a shared machine.
    EXPECT_LT(sameMs, 20 * distinctMs + 200) << sameMs << " ms against " << distinctMs << " ms";
}

} // namespace
