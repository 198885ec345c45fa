// The background removal: files and trees go off the caller's thread, in
// the order handed in, links are unlinked and never followed, and what was
// handed in is gone once the remover is destroyed.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

#include "backgroundremover.h"
#include "tempdir.h"

namespace {

void writeFile(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(BackgroundRemoverTest, RemovesFilesAndTreesWithoutFollowingLinks)
{
    TempDir dir;
    const QString outside = dir.file("outside/keep.txt");
    writeFile(outside);
    const QString archive = dir.file("collect/a.7z");
    writeFile(archive, QByteArray(3 * 1024 * 1024, 'z'));
    const QString tree = dir.file("staging/t1");
    writeFile(tree + "/deep/er/f.bin");
    ASSERT_TRUE(QFile::link(dir.file("outside"), tree + "/link-to-outside"));
    const QString linkToFolder = dir.file("collect/b.7z");
    ASSERT_TRUE(QFile::link(dir.file("outside"), linkToFolder));

    auto remover = std::make_unique<BackgroundRemover>();
    remover->remove(archive);
    remover->remove(tree);
    remover->remove(linkToFolder);
    remover->remove(dir.file("collect/missing.7z"));
    remover->waitIdle();
    EXPECT_FALSE(QFileInfo::exists(archive));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_FALSE(QFileInfo(linkToFolder).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside)) << "a link is removed, never followed";

    // Handed in, then the remover goes: the removal is finished first.
    const QString last = dir.file("collect/c.7z");
    writeFile(last);
    remover->remove(last);
    remover.reset();
    EXPECT_FALSE(QFileInfo::exists(last));
}
