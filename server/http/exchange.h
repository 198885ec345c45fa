#pragma once

#include "http/httprequest.h"
#include "http/httpresponse.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct MHD_Connection;

namespace zb::http {

struct Route;

// One request on one connection, from its request line to its answer. The
// event loop reads it; a worker (or later a deferred answer) fills the
// response and resumes the suspended connection, and the event loop sends it.
class Exchange {
public:
    enum class Stage { Fresh, Reading, Working, Deferred, Ready, Closed };

    Exchange(MHD_Connection* connection, std::string rawTarget);

    MHD_Connection* connection() const { return m_connection; }
    const std::string& rawTarget() const { return m_rawTarget; }

    Request request;
    Response response;
    const Route* route = nullptr;
    bool tooLarge = false; // the body passed the listener's cap
    size_t discarded = 0;  // body bytes past the cap, read and thrown away
    std::atomic<bool> wasDeferred{false};

    Stage stage();
    void setStage(Stage stage);
    // Fills the response and resumes the connection, once: false when it
    // was answered already or the connection is gone.
    bool finish(const std::function<void(Response&)>& fill);
    // The connection is done with it; a later finish() does nothing.
    void close();

private:
    std::mutex m_lock;
    Stage m_stage = Stage::Fresh;
    MHD_Connection* m_connection;
    std::string m_rawTarget;
};

using ExchangePtr = std::shared_ptr<Exchange>;

} // namespace zb::http
