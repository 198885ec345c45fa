#pragma once

// Writes every file below a folder into a new zip archive (deflate at zlib's
// default level), paced so that packing does not compete with the client: a
// 10 ms pause after each read of up to 1 MiB and after each write of up to
// 128 KiB. Paths are UTF-8. A fresh object is made for each archive.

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

    ZipCompressor() = default;
    virtual ~ZipCompressor();
    ZipCompressor(const ZipCompressor&) = delete;
    ZipCompressor& operator=(const ZipCompressor&) = delete;

    // Packs the files below `folder` into `zipPath` and returns a Result.
    // Entries are named by their path below the folder with '/'. A file of
    // 4 GiB or more, and an archive whose offsets pass 4 GiB, use the Zip64
    // extensions for exactly that entry and that archive. Any failure of the
    // zip writer, or a read error inside a file, gives kWriteFailed, and a
    // stop request of the calling thread (checked between files and between
    // chunks) ends the work early with kWriteFailed; in both cases the
    // incomplete archive is removed.
    int CompressFolder(const std::string& folder, const std::string& zipPath);

    // How many 10 ms pauses the last CompressFolder made.
    unsigned long long pauseCount() const { return m_pauses; }

private:
    void pause();

    unsigned long long m_pauses = 0;
};
