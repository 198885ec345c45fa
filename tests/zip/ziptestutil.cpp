/*
 * Lets the zip tests check archives with outside programs and prepare the files they work on.
 * readZip hands an inline Python script to python3 and turns the JSON it prints into a
 * ZipArchiveInfo, while the unzip and 7z checks share runReader and come down to an exit code.
 * Each such call starts its own process and blocks until that ends or a time limit passes; no
 * state is kept between calls.
 */
#include "ziptestutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// An exception is caught and printed as JSON too, with "ok" false, and entries listed before it
// stay in the output. Raw bytes travel as hex because JSON strings hold text. The -1 given to
// mktime leaves it to the C library to decide whether daylight saving time applied.
const char* const kReader = R"PY(
import json, sys, time, zipfile
out = {"entries": []}
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        out["comment"] = z.comment.hex()
        for i in z.infolist():
            out["entries"].append({
                "name": i.filename, "method": i.compress_type, "crc": i.CRC,
                "size": i.file_size, "csize": i.compress_size,
                "time": int(time.mktime(i.date_time + (0, 0, -1))),
                "extra": i.extra.hex(), "comment": i.comment.hex(),
                "iattr": i.internal_attr, "eattr": i.external_attr, "flags": i.flag_bits})
        out["bad"] = (z.testzip() or "") if sys.argv[2] == "1" else ""
    out["ok"] = True
except Exception as e:
    out["ok"] = False
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

} // namespace

QList<QString> ZipArchiveInfo::names() const
{
    QList<QString> result;
    for (const ZipEntryInfo& e : entries)
        result.append(e.name);
    return result;
}

ZipArchiveInfo readZip(const QString& path, bool verifyData)
{
    ZipArchiveInfo info;
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kReader), path,
                                             verifyData ? QStringLiteral("1") : QStringLiteral("0")});
    // This is also false when python3 could not be started, so both cases return with readable
    // still false.
    if (!python.waitForFinished(300000)) {
        info.error = QStringLiteral("python3 did not finish");
        return info;
    }
    // Output that is not valid JSON gives an empty object, which leaves readable false and the
    // entry list empty.
    const QJsonObject root = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    info.readable = root.value(QStringLiteral("ok")).toBool();
    // Standard error is added even on success, so a Python warning can fill error while readable
    // is true.
    info.error = root.value(QStringLiteral("error")).toString() + QString::fromUtf8(python.readAllStandardError());
    info.comment = QByteArray::fromHex(root.value(QStringLiteral("comment")).toString().toLatin1());
    info.firstBad = root.value(QStringLiteral("bad")).toString();
    for (const QJsonValue& v : root.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject o = v.toObject();
        ZipEntryInfo e;
        e.name = o.value(QStringLiteral("name")).toString();
        e.method = o.value(QStringLiteral("method")).toInt();
        // toInt() would fall back to 0 for values above 2147483647; a double holds a CRC such as
        // 4294967295 exactly.
        e.crc = static_cast<quint32>(o.value(QStringLiteral("crc")).toDouble());
        e.size = static_cast<qint64>(o.value(QStringLiteral("size")).toDouble());
        e.compressedSize = static_cast<qint64>(o.value(QStringLiteral("csize")).toDouble());
        e.dosTime = static_cast<qint64>(o.value(QStringLiteral("time")).toDouble());
        e.extra = QByteArray::fromHex(o.value(QStringLiteral("extra")).toString().toLatin1());
        e.comment = QByteArray::fromHex(o.value(QStringLiteral("comment")).toString().toLatin1());
        e.internalAttr = o.value(QStringLiteral("iattr")).toInt();
        e.externalAttr = static_cast<quint32>(o.value(QStringLiteral("eattr")).toDouble());
        e.flags = o.value(QStringLiteral("flags")).toInt();
        info.entries.append(e);
    }
    return info;
}

namespace {

// Returns -1 when the program cannot start, times out or crashes, which keeps these apart from an
// exit code of 0. On a failed start or timeout, output is left untouched.
int runReader(const QString& program, const QStringList& arguments, QString* output)
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(program, arguments);
    if (!reader.waitForFinished(300000))
        return -1;
    if (output)
        *output = QString::fromUtf8(reader.readAll());
    return reader.exitStatus() == QProcess::NormalExit ? reader.exitCode() : -1;
}

} // namespace

int unzipTest(const QString& path, QString* output)
{
    return runReader(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}, output);
}

int sevenZipTest(const QString& path, QString* output)
{
    return runReader(QStringLiteral("7z"), {QStringLiteral("t"), path}, output);
}

QByteArray unzipEntry(const QString& path, const QString& name)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), path, name});
    unzip.waitForFinished(60000);
    return unzip.readAllStandardOutput();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT marks the test as failed but returns from this helper only, so the calling
    // test body goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray data(static_cast<int>(size), Qt::Uninitialized);
    // The xorshift state must not be zero. A 32-bit seed cannot cancel the upper half of the
    // constant, so every seed gives a usable start.
    quint64 x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (qint64 i = 0; i < size; ++i) {
        // xorshift64*
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        // The shift by 56 keeps the top 8 of the product's 64 bits, one byte per step.
        data[static_cast<int>(i)] = static_cast<char>((x * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return data;
}

void setMtime(const QString& path, qint64 seconds)
{
    // Access and modification time are both set, with zero nanoseconds, so the file's time falls
    // on a whole second.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

qint64 fileSize(const QString& path)
{
    struct stat st;
    // The -1 tells a file that cannot be examined from an empty one, which gives 0.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
}
