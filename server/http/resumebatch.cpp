/*
 * Gathers connections in the innermost batch open on the thread and resumes them when it fills or
 * its scope ends; each batch restores the one outside it, so nested batches must end in reverse
 * order.
 */
#include "http/resumebatch.h"

#include <microhttpd.h>

namespace zb::http {

namespace {

thread_local ResumeBatch* t_open = nullptr;

} // namespace

ResumeBatch::ResumeBatch()
    : m_outer(t_open)
{
    t_open = this;
}

ResumeBatch::~ResumeBatch()
{
    flush();
    t_open = m_outer;
}

bool ResumeBatch::hold(MHD_Connection* connection)
{
    ResumeBatch* batch = t_open;
    if (!batch)
        return false;
    batch->m_held.push_back(connection);
    if (batch->m_held.size() >= kMaxHeld)
        batch->flush();
    return true;
}

void ResumeBatch::flush()
{
    for (MHD_Connection* connection : m_held)
        MHD_resume_connection(connection);
    m_held.clear();
}

} // namespace zb::http
