#include "http/exchange.h"

#include "http/memorybudget.h"
#include "http/resumebatch.h"

#include <microhttpd.h>

namespace zb::http {

Exchange::Exchange(MHD_Connection* connection, std::string rawTarget)
    : m_connection(connection)
    , m_rawTarget(std::move(rawTarget))
{
}

Exchange::~Exchange()
{
    if (charged > 0)
        MemoryBudget::process().give(charged);
}

Exchange::Stage Exchange::stage()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stage;
}

void Exchange::setStage(Stage stage)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stage = stage;
}

bool Exchange::finish(const std::function<void(Response&)>& fill)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stage != Stage::Working && m_stage != Stage::Deferred)
        return false;
    if (fill)
        fill(response);
    m_stage = Stage::Ready;
    // Under the lock, so close() cannot run between the check and here. In
    // a batch (a wave of answers) the batch resumes it with the others a
    // moment later: the library closes no suspended connection before it is
    // resumed, and the listener stops only after the push hub's batches.
    if (!ResumeBatch::hold(m_connection))
        MHD_resume_connection(m_connection);
    return true;
}

bool Exchange::resumeAs(Stage next)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stage != Stage::Admitting)
        return false;
    m_stage = next;
    MHD_resume_connection(m_connection);
    return true;
}

void Exchange::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stage = Stage::Closed;
    m_goneHook = nullptr;
    if (m_paused) {
        // Not expected (a suspended connection is not closed), but never
        // resume a connection that is gone.
        m_paused = false;
    }
}

bool Exchange::pause()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_wakePending) {
        m_wakePending = false;
        return false;
    }
    m_paused = true;
    MHD_suspend_connection(m_connection);
    return true;
}

void Exchange::wake()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stage == Stage::Closed)
        return;
    if (!m_paused) {
        m_wakePending = true;
        return;
    }
    m_paused = false;
    MHD_resume_connection(m_connection);
}

void Exchange::setGoneHook(std::function<void()> hook)
{
    bool runNow = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_gone)
            runNow = true;
        else
            m_goneHook = hook;
    }
    if (runNow && hook)
        hook();
}

void Exchange::clientGone()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_gone = true;
        hook.swap(m_goneHook);
    }
    if (hook)
        hook();
}

} // namespace zb::http
