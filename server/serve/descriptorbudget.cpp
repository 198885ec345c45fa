/*
 * Splits the open-file limit between waiting polls and a reserve; the constructor fixes both
 * figures, and the header's getters divide the reserve among the listeners.
 */
#include "serve/descriptorbudget.h"

#include <sys/resource.h>

#include <algorithm>

namespace zb {

namespace {

constexpr size_t kMinReserve = 256;
constexpr size_t kMaxReserve = 4096;

} // namespace

DescriptorBudget::DescriptorBudget(size_t limit, size_t requestedPolls)
    : m_limit(limit)
{
    // A quarter of the limit, within bounds; never more than half of it.
    m_reserve = std::min(std::clamp(limit / 4, kMinReserve, kMaxReserve), limit / 2);
    // The reserve is at most half the limit, so this cannot wrap. A limit of 1024 reserves 256 and
    // leaves 768; asking for 1000 polls then yields 768.
    const size_t room = limit - m_reserve;
    m_cut = requestedPolls > room;
    m_polls = requestedPolls == 0 || m_cut ? room : requestedPolls;
}

size_t DescriptorBudget::processLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

std::string DescriptorBudget::describe() const
{
    return std::to_string(m_polls) + " waiting polls (open-file limit " + std::to_string(m_limit) + ", " +
           std::to_string(m_reserve) + " kept for other requests)";
}

} // namespace zb
