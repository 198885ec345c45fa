#pragma once

#include "http/httprequest.h"
#include "http/httpresponse.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct MHD_Connection;

namespace zb::http {

struct BodyIntake;
struct Route;

// One request on one connection, from its request line to its answer. The
// event loop reads it; a worker (or later a deferred answer) fills the
// response and resumes the suspended connection, and the event loop sends it.
class Exchange {
public:
    enum class Stage { Fresh, Admitting, Reading, Working, Deferred, Ready, Closed };

    Exchange(MHD_Connection* connection, std::string rawTarget);
    ~Exchange();

    MHD_Connection* connection() const { return m_connection; }
    const std::string& rawTarget() const { return m_rawTarget; }

    Request request;
    Response response;
    const Route* route = nullptr;
    bool begun = false;     // the headers were taken in
    bool tooLarge = false;  // the body passed the listener's cap
    bool chunked = false;   // the body's length was not told
    size_t wanted = 0;      // memory the body needs, taken from the budget before it is read
    size_t charged = 0;     // memory taken from the process's budget
    size_t discarded = 0;   // body bytes past the cap (or refused), read and thrown away
    uint64_t received = 0;  // body bytes read
    bool admitted = false;  // passed the check at its headers (on a worker)
    std::shared_ptr<BodyIntake> intake; // a streamed body's receiver
    bool ignoring = false;              // the receiver wants no more of the body
    std::atomic<bool> wasDeferred{false};
    std::atomic<uint64_t> hangupWatch{0};

    Stage stage();
    void setStage(Stage stage);
    // Fills the response and resumes the connection, once: false when it
    // was answered already or the connection is gone.
    bool finish(const std::function<void(Response&)>& fill);
    // From the suspended admission: resumes the connection to read the body
    // (`next` Reading) or send the answer (Ready).
    bool resumeAs(Stage next);
    // The connection is done with it; a later finish() does nothing.
    void close();

    // Waiting for memory: suspends the connection (on the event loop, from
    // the access handler) until wake(); false, without suspending, when a
    // wake came first.
    bool pause();
    void wake();

    // The client of a deferred answer hung up: the route's hook runs (once,
    // now or when it is set).
    void setGoneHook(std::function<void()> hook);
    void clientGone();

private:
    std::mutex m_lock;
    Stage m_stage = Stage::Fresh;
    MHD_Connection* m_connection;
    std::string m_rawTarget;
    bool m_paused = false;
    bool m_wakePending = false;
    bool m_gone = false;
    std::function<void()> m_goneHook;
};

using ExchangePtr = std::shared_ptr<Exchange>;

} // namespace zb::http
