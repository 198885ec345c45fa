#include "base/mallocpolicy.h"

#include <malloc.h>

#include <mutex>

namespace zb {

void returnLargeBuffersToTheSystem()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef M_MMAP_THRESHOLD
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    });
}

} // namespace zb
