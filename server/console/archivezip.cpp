#include "console/archivezip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace zb {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// Bit 3: sizes and CRC follow the data; bit 11: the name is UTF-8.
constexpr uint16_t kFlags = (1u << 3) | (1u << 11);
constexpr int64_t kLocalFixed = 30;
constexpr int64_t kDescriptorSize = 16;
constexpr int64_t kCentralFixed = 46;
constexpr int64_t kEndSize = 22;

void put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// MS-DOS date and time of a Unix time, in local time as zip readers show it.
void dosTime(int64_t unixSeconds, uint16_t* date, uint16_t* time)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    localtime_r(&t, &local);
    if (local.tm_year < 80) {
        *date = (1 << 5) | 1; // 1980-01-01
        *time = 0;
        return;
    }
    *date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

} // namespace

bool ArchiveZip::fits(const std::vector<Member>& members, std::string* problem)
{
    if (members.size() > 65535) {
        *problem = "more than 65535 archives for one download";
        return false;
    }
    int64_t total = kEndSize;
    for (const Member& m : members)
        total += kLocalFixed + kDescriptorSize + kCentralFixed + 2 * static_cast<int64_t>(m.entryName.size()) + m.object.size;
    if (total >= 0xffffffffLL) {
        *problem = "the archives together are over 4 GiB, more than one download holds; take them one by one";
        return false;
    }
    return true;
}

ArchiveZip::ArchiveZip(ObjectStore& store, std::vector<Member> members)
    : m_store(store)
    , m_members(std::move(members))
    , m_crcs(m_members.size(), 0)
{
    int64_t at = 0;
    for (size_t i = 0; i < m_members.size(); ++i) {
        m_offsets.push_back(at);
        const int64_t header = kLocalFixed + static_cast<int64_t>(m_members[i].entryName.size());
        m_pieces.push_back(Piece{Piece::Header, i, at, header});
        at += header;
        m_pieces.push_back(Piece{Piece::Data, i, at, m_members[i].object.size});
        at += m_members[i].object.size;
        m_pieces.push_back(Piece{Piece::Descriptor, i, at, kDescriptorSize});
        at += kDescriptorSize;
    }
    int64_t directory = kEndSize;
    for (const Member& m : m_members)
        directory += kCentralFixed + static_cast<int64_t>(m.entryName.size());
    m_pieces.push_back(Piece{Piece::Directory, 0, at, directory});
    m_size = at + directory;
}

std::string ArchiveZip::localHeader(size_t i) const
{
    const Member& m = m_members[i];
    uint16_t date = 0;
    uint16_t time = 0;
    dosTime(m.object.storedAt, &date, &time);
    std::string out;
    put32(out, kLocalSignature);
    put16(out, 20); // version needed: 2.0
    put16(out, kFlags);
    put16(out, 0); // stored
    put16(out, time);
    put16(out, date);
    put32(out, 0); // CRC and sizes: in the descriptor
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<uint32_t>(m.entryName.size()));
    put16(out, 0);
    return out + m.entryName;
}

std::string ArchiveZip::descriptor(size_t i) const
{
    std::string out;
    put32(out, kDescriptorSignature);
    put32(out, m_crcs[i]);
    put32(out, static_cast<uint32_t>(m_members[i].object.size));
    put32(out, static_cast<uint32_t>(m_members[i].object.size));
    return out;
}

std::string ArchiveZip::directory() const
{
    std::string out;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const Member& m = m_members[i];
        uint16_t date = 0;
        uint16_t time = 0;
        dosTime(m.object.storedAt, &date, &time);
        put32(out, kCentralSignature);
        put16(out, 20); // made by: 2.0
        put16(out, 20);
        put16(out, kFlags);
        put16(out, 0);
        put16(out, time);
        put16(out, date);
        put32(out, m_crcs[i]);
        put32(out, static_cast<uint32_t>(m.object.size));
        put32(out, static_cast<uint32_t>(m.object.size));
        put16(out, static_cast<uint32_t>(m.entryName.size()));
        put16(out, 0); // extra
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, 0); // external attributes
        put32(out, static_cast<uint32_t>(m_offsets[i]));
        out += m.entryName;
    }
    const int64_t start = m_pieces.back().start;
    const size_t directorySize = out.size();
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(m_members.size()));
    put16(out, static_cast<uint32_t>(m_members.size()));
    put32(out, static_cast<uint32_t>(directorySize));
    put32(out, static_cast<uint32_t>(start));
    put16(out, 0);
    return out;
}

ssize_t ArchiveZip::readData(const Piece& piece, int64_t within, char* buffer, size_t length)
{
    if (m_openMember != piece.member) {
        m_reader = m_store.openObject(m_members[piece.member].object.fileName);
        m_openMember = piece.member;
        m_crcs[piece.member] = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    }
    if (!m_reader)
        return -1;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), piece.length - within));
    const ssize_t got = m_reader->read(within, buffer, want);
    if (got <= 0)
        return -1; // a stored object shorter than its row: the download fails, never a wrong archive
    m_crcs[piece.member] = static_cast<uint32_t>(
        crc32(m_crcs[piece.member], reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
    return got;
}

ssize_t ArchiveZip::read(int64_t offset, char* buffer, size_t length)
{
    if (offset >= m_size)
        return 0;
    // The CRCs are made on the way: only the next bytes in order can be made.
    if (offset != m_next)
        return -1;
    const auto piece = std::upper_bound(m_pieces.begin(), m_pieces.end(), offset,
                                        [](int64_t at, const Piece& p) { return at < p.start; }) - 1;
    const int64_t within = offset - piece->start;
    ssize_t got = 0;
    if (piece->kind == Piece::Data) {
        got = piece->length == 0 ? 0 : readData(*piece, within, buffer, length);
        if (piece->length == 0 && m_openMember != piece->member) {
            m_openMember = piece->member;
            m_crcs[piece->member] = 0;
        }
    } else {
        const size_t index = static_cast<size_t>(piece - m_pieces.begin());
        if (m_cachedPiece != index) {
            m_cached = piece->kind == Piece::Header       ? localHeader(piece->member)
                       : piece->kind == Piece::Descriptor ? descriptor(piece->member)
                                                          : directory();
            m_cachedPiece = index;
        }
        got = static_cast<ssize_t>(std::min<size_t>(length, m_cached.size() - static_cast<size_t>(within)));
        std::memcpy(buffer, m_cached.data() + within, static_cast<size_t>(got));
    }
    if (got > 0)
        m_next += got;
    return got;
}

} // namespace zb
