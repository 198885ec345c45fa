#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zb {

class BackendDb;
class FaultInjector;
class ObjectStore;
class PushHub;
class RequestLog;
class TokenService;

// What the request handlers of both listeners share.
struct BackendContext {
    BackendDb& db;
    ObjectStore& store;
    TokenService& tokens;
    PushHub& hub;
    FaultInjector& faults;
    RequestLog& log;
    std::string secretKey;
    std::string zone; // "host:port" of the storage listener, as clients reach it
    // Publishing a part (rename + row) and completing an upload are kept
    // apart, so a complete never sees a part half-recorded.
    std::mutex partLock;
    std::mutex completeLock;
    // Login tickets that live longer than this (seconds, plus a clock skew) are refused.
    int64_t ticketMaxLifetime = 600;
    // What bounds the waiting polls, for the line logged when it is reached.
    std::string pollLimitText;
};

} // namespace zb
