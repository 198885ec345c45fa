#pragma once

// Writes every file below a folder into a new zip archive (deflate at zlib's
// default level 6: libdeflate for entries up to a bounded size, zlib's
// streaming deflate above it), paced so that packing does not compete with the client:
// a 10 ms pause after each read of up to 1 MiB and after each written piece
// of up to 128 KiB, counted for every file on its own (at least 90 ms per MiB
// of input, and 20 ms for every small file). Paths are UTF-8.

#include <QtGlobal>

#include <ctime>
#include <memory>
#include <string>

class ZipCompressor {
public:
    // Result codes of CompressFolder.
    enum Result {
        kOk = 0,
        kNoArchivePath = 1,
        kNoFiles = 2,
        kCannotCreate = 3,
        kNoBuffer = 4,
        kWriteFailed = 7,
    };

    static constexpr unsigned kReadChunk = 0x100000;  // 1 MiB
    static constexpr unsigned kWritePiece = 0x20000;  // 128 KiB
    static constexpr int kPauseMs = 10;
    // zlib's default level (Z_DEFAULT_COMPRESSION), for both deflaters.
    static constexpr int kDeflateLevel = 6;
    // Compressed data is handed to the zip writer in pieces of this size.
    static constexpr unsigned kOutputChunk = 0x20000;
    // Entry counts above this need the Zip64 end records.
    static constexpr unsigned long long kMaxPlainEntries = 0xffff - 1;

    // Entries up to the whole-entry size of the settings are deflated whole
    // in memory (libdeflate), larger ones streamed (zlib); the same format
    // and level either way.
    ZipCompressor();
    // The same with another whole-entry size (0: every entry streams).
    explicit ZipCompressor(qint64 wholeEntryMaxBytes);
    virtual ~ZipCompressor();
    ZipCompressor(const ZipCompressor&) = delete;
    ZipCompressor& operator=(const ZipCompressor&) = delete;

    // Packs the files below `folder` into `zipPath` and returns a Result.
    // Entries are named by their path below the folder with '/' (a '\' in a
    // name becomes '/' too); a name that another entry has already is
    // numbered ("a (2).log"). Names carry the UTF-8 flag only when they are
    // valid UTF-8; other names keep their bytes. A file of
    // 4 GiB or more, and an archive whose offsets pass 4 GiB, use the Zip64
    // extensions for exactly that entry and that archive, and more than
    // 65,534 entries give the archive the Zip64 end records. Any failure of the
    // zip writer, or a read error inside a file, gives kWriteFailed, and a
    // stop request of the calling thread (checked between files and between
    // chunks) ends the work early with kWriteFailed; in both cases the
    // incomplete archive is removed.
    int CompressFolder(const std::string& folder, const std::string& zipPath);

    // How many 10 ms pauses the last CompressFolder made.
    unsigned long long pauseCount() const { return m_pauses; }
    // Why the last CompressFolder failed, for the log: the entry being
    // packed then (empty when the archive itself failed outside an entry)
    // and the errno (0 when the failure has none, such as a file that
    // ended early or a stop request).
    const std::string& failedFile() const { return m_failedFile; }
    int failedError() const { return m_failedError; }

private:
    struct Engine;

    void pause();
    // Writes one entry from the open file `fd`; kOk or kWriteFailed.
    int addEntry(void* zip, int fd, const std::string& name, qint64 size, time_t mtime);
    void noteFailure(const std::string& file, int error);
    bool readChunk(int fd, char* buffer, qint64 want);
    int deflateWhole(void* zip, int fd, qint64 size);
    int deflateStreamed(void* zip, int fd, qint64 size);

    qint64 m_wholeEntryMax;
    std::unique_ptr<Engine> m_engine;
    unsigned long long m_pauses = 0;
    int m_readError = 0;
    std::string m_failedFile;
    int m_failedError = 0;
};
