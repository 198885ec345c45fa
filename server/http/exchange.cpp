#include "http/exchange.h"

#include <microhttpd.h>

namespace zb::http {

Exchange::Exchange(MHD_Connection* connection, std::string rawTarget)
    : m_connection(connection)
    , m_rawTarget(std::move(rawTarget))
{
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
    // Under the lock, so close() cannot run between the check and here.
    MHD_resume_connection(m_connection);
    return true;
}

void Exchange::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stage = Stage::Closed;
}

} // namespace zb::http
