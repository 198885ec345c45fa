#include "host/wininethttp.h"

namespace HxUtility {
namespace http {

struct CWinInetHttpBase::Impl {
    unsigned int status = 0;
};

CWinInetHttpBase::CWinInetHttpBase() : d(new Impl) {}
CWinInetHttpBase::~CWinInetHttpBase() { delete d; }
void CWinInetHttpBase::SetConfig(int) {}
bool CWinInetHttpBase::Open() { return true; }
bool CWinInetHttpBase::SendRequest(const std::string&, const std::string&, const void*, std::size_t,
                                   const std::string&)
{
    d->status = 0;
    return false;
}
void CWinInetHttpBase::Close() {}
unsigned int CWinInetHttpBase::GetStatusCode() const { return d->status; }
void CWinInetHttpBase::Abort() { m_abort = true; }
void CWinInetHttpBase::ClearAbort() { m_abort = false; }
void CWinInetHttpBase::SetAbortCheck(std::function<bool()>) {}
void CWinInetHttpBase::SetCaFile(const std::string&) {}

} // namespace http
} // namespace HxUtility
