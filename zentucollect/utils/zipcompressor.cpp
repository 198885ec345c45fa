#include "utils/zipcompressor.h"

#include "utils/archiveoutput.h"
#include "config/collectsettings.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "utils/uniquenames.h"

#include <QByteArray>
#include <QFile>
#include <QThread>

#include <libdeflate.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include <fcntl.h>


namespace {

// General purpose flag bit 11: the entry name is UTF-8.
constexpr uLong kUtf8NameFlag = 0x800;

bool stopRequested()
{
    QThread* current = QThread::currentThread();
    return current && current->isInterruptionRequested();
}

// An entry needs the Zip64 extensions when its data, stored or compressed,
// could reach the 32-bit limit; deflate can make incompressible data a
// little larger than it was.
bool needsZip64(off_t size)
{
    return compressBound(static_cast<uLong>(size)) >= 0xffffffffUL;
}

bool isAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int more;
        unsigned min;
        unsigned code;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            more = 1, min = 0x80, code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2, min = 0x800, code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        p += more + 1;
    }
    return true;
}

// Bit 11 tells readers the name is UTF-8; a name that is not (bytes of
// some other encoding, kept as they are) must not carry it, or readers
// that trust the flag refuse the whole archive.
uLong nameFlag(const std::string& name)
{
    return !isAscii(name) && isValidUtf8(name) ? kUtf8NameFlag : 0;
}

// The file's local modification time for the entry; the zip date field
// holds the years 1980 to 2107 only.
zip_fileinfo entryInfo(time_t mtime)
{
    zip_fileinfo info{};
    struct tm local {};
    if (!::localtime_r(&mtime, &local)) {
        local.tm_year = 80;
        local.tm_mday = 1;
    }
    int year = local.tm_year + 1900;
    if (year < 1980) {
        year = 1980;
        local = tm{};
        local.tm_mday = 1;
    } else if (year > 2107) {
        year = 2107;
        local.tm_mon = 11;
        local.tm_mday = 31;
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 58;
    }
    info.tmz_date.tm_sec = static_cast<uInt>(std::min(local.tm_sec, 59));
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(year);
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    return info;
}

std::string entryName(const std::string& path, const std::string& root)
{
    std::string name = path.find(root) != std::string::npos ? path.substr(root.size()) : path;
    ReplaceAll(name, "\\", "/");
    return name;
}

// The folders of a listing, opened one at a time as the files come to them
// (files of one folder are mostly listed together), so each file is opened
// by its name in its folder's descriptor rather than by its whole path.
class FolderCursor {
public:
    explicit FolderCursor(const TreeFiles& tree)
        : m_tree(tree), m_root(FileUtil::OpenFolderAt(AT_FDCWD, tree.root))
    {
    }
    ~FolderCursor()
    {
        closeCurrent();
        FileUtil::CloseFile(m_root);
    }
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    // The descriptor of the listing's folder `index`, -1 when it cannot be
    // opened (gone, or no longer a folder).
    int folder(size_t index)
    {
        if (index == m_index)
            return m_fd;
        closeCurrent();
        m_index = index;
        std::string below = m_tree.folders[index];
        if (below.empty()) {
            m_fd = m_root;
        } else if (m_root >= 0) {
            below.pop_back(); // its '/': the last name is opened without following a link
            m_fd = FileUtil::OpenFolderAt(m_root, below);
        }
        return m_fd;
    }

private:
    void closeCurrent()
    {
        if (m_fd != m_root)
            FileUtil::CloseFile(m_fd);
        m_fd = -1;
    }

    const TreeFiles& m_tree;
    int m_root;
    int m_fd = -1;
    size_t m_index = static_cast<size_t>(-1);
};

class InputFile {
public:
    InputFile(int dirFd, const std::string& name)
        : m_fd(dirFd < 0 ? -1 : FileUtil::OpenForReadingAt(dirFd, name, &m_size, &m_mtime))
    {
    }
    ~InputFile() { FileUtil::CloseFile(m_fd); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    qint64 size() const { return m_size; }
    time_t mtime() const { return static_cast<time_t>(m_mtime); }

private:
    qint64 m_size = 0;
    qint64 m_mtime = 0;
    int m_fd;
};

void putLe(QByteArray& out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

quint64 getLe(const QByteArray& in, int at, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in.at(at + i));
    return value;
}

constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr int kEndSize = 22;
constexpr int kLocatorSize = 20;

// minizip writes the Zip64 end records only when an offset needs them, and
// then cuts the entry count to 16 bits in the plain end record, which makes
// readers look for the central directory's end in the wrong place. For more
// entries than that field holds, the archive's end (just written by
// zipClose, without a comment) is rewritten with the Zip64 end record and its
// locator in front of a plain end record that points readers to them.
bool addZip64EndRecords(const std::string& zipPath, quint64 entries)
{
    QFile file(QFile::decodeName(QByteArray::fromStdString(zipPath)));
    if (!file.open(QIODevice::ReadWrite) || file.size() < kEndSize)
        return false;
    const qint64 endPos = file.size() - kEndSize;
    if (!file.seek(endPos))
        return false;
    QByteArray end = file.read(kEndSize);
    if (end.size() != kEndSize || getLe(end, 0, 4) != kEndSignature || getLe(end, 20, 2) != 0)
        return false;
    bool hasZip64 = false;
    if (endPos >= kLocatorSize && file.seek(endPos - kLocatorSize)) {
        const QByteArray locator = file.read(kLocatorSize);
        hasZip64 = locator.size() == kLocatorSize && getLe(locator, 0, 4) == kZip64LocatorSignature;
    }

    QByteArray tail;
    qint64 writeAt = endPos;
    if (!hasZip64) {
        const quint64 cdSize = getLe(end, 12, 4);
        const quint64 cdOffset = getLe(end, 16, 4);
        putLe(tail, kZip64EndSignature, 4);
        putLe(tail, 44, 8);      // size of the rest of this record
        putLe(tail, 45, 2);      // made by: version 4.5
        putLe(tail, 45, 2);      // needed to extract: 4.5
        putLe(tail, 0, 4);       // this disk
        putLe(tail, 0, 4);       // disk of the central directory
        putLe(tail, entries, 8); // entries on this disk
        putLe(tail, entries, 8); // entries in all
        putLe(tail, cdSize, 8);
        putLe(tail, cdOffset, 8);
        putLe(tail, kZip64LocatorSignature, 4);
        putLe(tail, 0, 4);                                // disk of the Zip64 end record
        putLe(tail, static_cast<quint64>(endPos), 8);     // where it starts
        putLe(tail, 1, 4);                                // disks in all
    }
    // The plain end record: counts at their "see the Zip64 record" mark.
    end.replace(8, 4, QByteArray("\xff\xff\xff\xff", 4));
    tail.append(end);
    return file.seek(writeAt) && file.write(tail) == tail.size() && file.flush();
}

} // namespace

// One set of compressors and buffers serves every entry of an archive, made
// once and reset between entries instead of being made and freed for each
// (their tables otherwise grow and trim the heap for every small file).
// An entry up to the whole-entry size is read whole and deflated in one call
// by libdeflate, at the same level as zlib's default (6), which takes about
// half zlib's CPU; a larger entry streams through zlib's deflate and the
// 1 MiB read buffer. Both give raw deflate data for minizip's raw entries.
struct ZipCompressor::Engine {
    ArchiveOutput output;
    size_t wholeMax = 0;
    libdeflate_compressor* whole = nullptr;
    z_stream stream{};
    bool streamReady = false;
    std::unique_ptr<char[]> input;
    size_t inputSize = 0;
    std::unique_ptr<char[]> deflated;
    size_t deflatedSize = 0;

    ~Engine()
    {
        if (streamReady)
            deflateEnd(&stream);
        if (whole)
            libdeflate_free_compressor(whole);
    }

    bool init(qint64 wholeEntryMax)
    {
        wholeMax = static_cast<size_t>(std::max<qint64>(wholeEntryMax, 0));
        whole = libdeflate_alloc_compressor(kDeflateLevel);
        if (!whole)
            return false;
        inputSize = std::max<size_t>(kReadChunk, wholeMax);
        deflatedSize = std::max<size_t>(kOutputChunk, libdeflate_deflate_compress_bound(whole, wholeMax));
        input.reset(new (std::nothrow) char[inputSize]);
        deflated.reset(new (std::nothrow) char[deflatedSize]);
        return input && deflated;
    }

    // zlib's stream, made when the first large entry needs it.
    bool resetStream()
    {
        if (streamReady)
            return deflateReset(&stream) == Z_OK;
        streamReady = deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY) == Z_OK;
        return streamReady;
    }

    // Deflates `size` bytes (all of the entry's rest with `finish`) and
    // writes what comes out into the open entry.
    bool deflateInto(zipFile zip, const char* data, unsigned size, bool finish)
    {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = size;
        for (;;) {
            stream.next_out = reinterpret_cast<Bytef*>(deflated.get());
            stream.avail_out = kOutputChunk;
            const int rc = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR)
                return false;
            const unsigned produced = kOutputChunk - stream.avail_out;
            if (produced > 0 && zipWriteInFileInZip(zip, deflated.get(), produced) != ZIP_OK)
                return false;
            if (finish ? rc == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0))
                return true;
        }
    }
};

ZipCompressor::ZipCompressor() : m_wholeEntryMax(CollectSettings::wholeEntryMaxBytes()) {}
ZipCompressor::ZipCompressor(qint64 wholeEntryMaxBytes) : m_wholeEntryMax(wholeEntryMaxBytes) {}
ZipCompressor::~ZipCompressor() = default;

void ZipCompressor::pause()
{
    ++m_pauses;
    CollectClock::sleepMs(kPauseMs);
}

void ZipCompressor::noteFailure(const std::string& file, int error)
{
    if (m_failedError != 0 || !m_failedFile.empty())
        return; // the first failure is the one to tell
    m_failedFile = file;
    m_failedError = error;
}

int ZipCompressor::CompressFolder(const std::string& folder, const std::string& zipPath)
{
    m_pauses = 0;
    m_failedFile.clear();
    m_failedError = 0;
    if (zipPath.empty())
        return kNoArchivePath;

    TreeFiles tree;
    if (!ListTreeFiles(folder, tree))
        return kNoFiles;

    std::string root = folder;
    if (root.back() != '/')
        root += '/';

    if (!m_engine) {
        m_engine = std::make_unique<Engine>();
        if (!m_engine->init(m_wholeEntryMax)) {
            m_engine.reset();
            return kNoBuffer;
        }
    }

    zlib_filefunc64_def io = m_engine->output.functions();
    zipFile zip = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip) {
        noteFailure(std::string(), m_engine->output.error());
        return kCannotCreate;
    }

    // Entry names are decided here, on the names as stored: a '\' that a
    // Linux name may hold becomes '/', and the name it then gives can be one
    // that another file has already.
    UniqueNames names(false);
    int result = kOk;
    FolderCursor folders(tree);
    for (size_t i = 0; i < tree.files.size(); ++i) {
        if (stopRequested()) {
            result = kWriteFailed;
            break;
        }
        const TreeFiles::File& file = tree.files[i];
        InputFile input(folders.folder(file.folder), file.name);
        if (!input.isOpen())
            continue; // gone or not a plain file: no entry
        const std::string name = names.take(entryName(tree.path(i), root), false);
        result = addEntry(zip, input.fd(), name, input.size(), input.mtime());
        if (result != kOk) {
            noteFailure(name, m_engine->output.error() != 0 ? m_engine->output.error() : m_readError);
            break;
        }
    }

    if (zipClose(zip, nullptr) != ZIP_OK) {
        noteFailure(std::string(), m_engine->output.error());
        result = kWriteFailed;
    }
    if (result == kOk && names.count() > kMaxPlainEntries && !addZip64EndRecords(zipPath, names.count())) {
        noteFailure(std::string(), errno);
        result = kWriteFailed;
    }
    if (result != kOk)
        FileUtil::RemoveFile(zipPath);
    return result;
}

int ZipCompressor::addEntry(void* zip, int fd, const std::string& name, qint64 size, time_t mtime)
{
    m_readError = 0;
    const zip_fileinfo info = entryInfo(mtime);
    const int zip64 = needsZip64(static_cast<off_t>(size)) ? 1 : 0;
    // Level 6 is zlib's default (Z_DEFAULT_COMPRESSION); the header's
    // flags tell readers "normal compression" either way.
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, 0, nameFlag(name), zip64) != ZIP_OK)
        return kWriteFailed;
    const int result = static_cast<quint64>(size) <= m_engine->wholeMax ? deflateWhole(zip, fd, size)
                                                                         : deflateStreamed(zip, fd, size);
    return result;
}

// Reads a file of `want` bytes at most into `buffer`; a short read means the
// file failed or shrank, and the entry would be silently cut.
bool ZipCompressor::readChunk(int fd, char* buffer, qint64 want)
{
    const qint64 got = FileUtil::ReadFull(fd, buffer, want);
    if (got == want)
        return true;
    m_readError = got < 0 ? errno : 0;
    return false;
}

// The whole entry in memory: it is read in chunks of up to 1 MiB, with a
// pause after each read; deflated in one call; and written in as many pieces
// as its chunks make pieces of up to 128 KiB, with a pause after each piece,
// so the pace is the one the streamed path keeps.
int ZipCompressor::deflateWhole(void* zip, int fd, qint64 size)
{
    Engine& engine = *m_engine;
    char* input = engine.input.get();
    qint64 pieces = 0;
    for (qint64 done = 0; done < size;) {
        if (stopRequested())
            return kWriteFailed;
        const qint64 want = std::min<qint64>(size - done, kReadChunk);
        if (!readChunk(fd, input + done, want))
            return kWriteFailed;
        pause();
        pieces += (want + kWritePiece - 1) / kWritePiece;
        done += want;
    }
    const auto length = static_cast<size_t>(size);
    const uint32_t crc = libdeflate_crc32(0, input, length);
    const size_t deflated = libdeflate_deflate_compress(engine.whole, input, length, engine.deflated.get(),
                                                        engine.deflatedSize);
    if (deflated == 0)
        return kWriteFailed;
    if (pieces == 0 && zipWriteInFileInZip(zip, engine.deflated.get(), static_cast<unsigned>(deflated)) != ZIP_OK)
        return kWriteFailed;
    for (qint64 k = 0; k < pieces; ++k) {
        if (stopRequested())
            return kWriteFailed;
        const size_t from = deflated * static_cast<size_t>(k) / static_cast<size_t>(pieces);
        const size_t to = deflated * static_cast<size_t>(k + 1) / static_cast<size_t>(pieces);
        if (to > from &&
            zipWriteInFileInZip(zip, engine.deflated.get() + from, static_cast<unsigned>(to - from)) != ZIP_OK)
            return kWriteFailed;
        pause();
    }
    return zipCloseFileInZipRaw64(zip, static_cast<ZPOS64_T>(size), crc) == ZIP_OK ? kOk : kWriteFailed;
}

// A large entry streams: each chunk of up to 1 MiB is read (then a pause)
// and deflated in pieces of up to 128 KiB (a pause after each).
int ZipCompressor::deflateStreamed(void* zip, int fd, qint64 size)
{
    Engine& engine = *m_engine;
    if (!engine.resetStream())
        return kWriteFailed;
    char* input = engine.input.get();
    uint32_t crc = 0;
    for (qint64 remaining = size; remaining > 0;) {
        if (stopRequested())
            return kWriteFailed;
        const qint64 want = std::min<qint64>(remaining, kReadChunk);
        if (!readChunk(fd, input, want))
            return kWriteFailed;
        pause();
        crc = libdeflate_crc32(crc, input, static_cast<size_t>(want));
        for (qint64 offset = 0; offset < want; offset += kWritePiece) {
            if (stopRequested())
                return kWriteFailed;
            const unsigned piece = static_cast<unsigned>(std::min<qint64>(want - offset, kWritePiece));
            if (!engine.deflateInto(zip, input + offset, piece, false))
                return kWriteFailed;
            pause();
        }
        remaining -= want;
    }
    if (!engine.deflateInto(zip, nullptr, 0, true))
        return kWriteFailed;
    return zipCloseFileInZipRaw64(zip, static_cast<ZPOS64_T>(size), crc) == ZIP_OK ? kOk : kWriteFailed;
}
