#include "state/faultgate.h"

#include "base/clock.h"
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace zb {

void FaultGate::watchStamp(const std::string& stampFile)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stampFile = stampFile;
    m_stamp = readStamp();
}

std::string FaultGate::stampFileIn(const std::string& dataDir)
{
    return joinPath(dataDir, "faults.stamp");
}

FaultGate::Stamp FaultGate::readStamp() const
{
    Stamp stamp;
    struct stat st {};
    if (m_stampFile.empty() || ::stat(m_stampFile.c_str(), &st) != 0)
        return stamp;
    stamp.inode = st.st_ino;
    stamp.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

bool FaultGate::touch(const std::string& stampFile)
{
    // A new file renamed over the old one: a new inode every time, so two
    // adds within one tick of the file system's clock still differ.
    const std::string temp = stampFile + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return std::rename(temp.c_str(), stampFile.c_str()) == 0;
}

bool FaultGate::mustLook(uint64_t* ticket)
{
    const Stamp stamp = readStamp();
    const int64_t now = nowMillis();
    std::lock_guard<std::mutex> guard(m_lock);
    if (stamp != m_stamp) {
        m_stamp = stamp;
        ++m_raised;
    }
    *ticket = m_raised;
    // A clock set back counts as a second gone by.
    return m_waiting || m_raised != m_seen || now - m_lastLookMs >= kLookIntervalMs || now < m_lastLookMs;
}

void FaultGate::looked(uint64_t ticket, bool faultsLeft)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A raise after the look began keeps the next request looking.
    if (ticket > m_seen)
        m_seen = ticket;
    m_waiting = faultsLeft;
    m_lastLookMs = nowMillis();
}

void FaultGate::raise()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_raised;
}

} // namespace zb
