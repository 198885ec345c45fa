#pragma once

#include <cstddef>
#include <string>

namespace zb::http {

// What a connection must keep to, beyond the library's idle time-out,
// which a client defeats by sending one byte now and then.
struct Deadlines {
    unsigned headerSeconds = 10;             // a request's headers complete within this
    size_t minBodyBytesPerSecond = 8 * 1024; // a body's average rate over any window...
    unsigned bodyWindowSeconds = 10;         // ...of this many seconds
    unsigned chunkedBodySeconds = 60;        // a chunked body (no length told) ends within this
};

// How one listener accepts and bounds its clients.
struct ListenerOptions {
    std::string name = "http";     // for log lines ("api", "storage")
    std::string bind = "127.0.0.1"; // numeric address or host name
    int port = 0;                   // 0: any free port
    int workerThreads = 16;         // threads that run the handlers
    // Threads of the long-poll lane: polls (whose bursts follow every push)
    // never queue before other requests.
    int pollWorkerThreads = 4;
    int ioThreads = 2;              // event loops that read and write sockets
    size_t maxBodyBytes = 64 * 1024;
    // Larger bodies are read and thrown away up to this size, so the client
    // still reads the 413; beyond it the connection is closed.
    size_t maxDrainBytes = 64 * 1024 * 1024;
    size_t connectionMemoryBytes = 32 * 1024;
    // A connection that sends nothing (headers, body) for this long, or does
    // not read its answer, is closed. Suspended exchanges are not timed.
    unsigned idleTimeoutSeconds = 10;
    Deadlines deadlines;
    unsigned maxConnections = 60000;
    unsigned maxConnectionsPerAddress = 256;
    // PEM texts; both set: the listener speaks https only.
    std::string tlsCertPem;
    std::string tlsKeyPem;
};

} // namespace zb::http
