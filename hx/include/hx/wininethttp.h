#pragma once

// The host's blocking HTTP client class (over libcurl). One object keeps its
// connection between sends, so consecutive parts to one host re-use it.
// Connect time-out 10 s; a transfer slower than 1 KiB/s for 30 s fails.
// Every send takes the proxy of the host's one setting (hx/hxproxy.h), or goes
// direct; curl's own reading of the proxy variables is not used.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "hx/hxexport.h"
#include "hx/hxproxy.h"

namespace HxUtility {
namespace http {

// Puts `proxy` (of the host's one setting) on the curl easy handle `easy`
// (curl's handle type is void), so that every curl client of the host takes
// the same road: a direct one switches curl's own reading of the environment
// off; any other is an http proxy, with Basic credentials when it has a user.
HX_EXPORT void SetCurlProxy(void* easy, const HxProxy& proxy);

class HX_EXPORT CWinInetHttpBase {
public:
    CWinInetHttpBase();
    ~CWinInetHttpBase();
    CWinInetHttpBase(const CWinInetHttpBase&) = delete;
    CWinInetHttpBase& operator=(const CWinInetHttpBase&) = delete;

    // Configuration call (0: the defaults).
    void SetConfig(int value);
    bool Open();
    // `headers` is a block of "Name:value\r\n" lines. Returns false for a
    // transport failure or an abort; the status of an answer is then 0.
    bool SendRequest(const std::string& url, const std::string& headers, const void* body,
                     std::size_t length, const std::string& verb);
    void Close();
    unsigned int GetStatusCode() const;

    // Thread-safe: makes a running SendRequest return false promptly, and
    // every later one until ClearAbort.
    void Abort();
    void ClearAbort();
    // Optional extra abort test, asked from inside the transfer.
    void SetAbortCheck(std::function<bool()> check);
    // Optional work for the wait between the last body byte and the answer:
    // run at most once per send, on the sending thread, once the whole body
    // has gone out (never for a send without a body).
    void SetAwaitingAnswerTask(std::function<void()> task);

    // CA file used to verify https peers (empty: the system's CA store).
    static void SetCaFile(const std::string& path);

private:
    struct Impl;
    Impl* d;
    std::atomic<bool> m_abort{false};
};

} // namespace http
} // namespace HxUtility
