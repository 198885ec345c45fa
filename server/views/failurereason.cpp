/*
 * Turns a failure's reason text back into its status and an English meaning by exact match against
 * a small table. Unmatched text gives status -1, and the meaning stays empty when the reason
 * itself is empty.
 */
#include "views/failurereason.h"

namespace zb {

FailureMeaning describeFailure(const std::string& reason)
{
    struct Known {
        const char* reason;
        int status;
        const char* meaning;
    };
    static const Known kKnown[] = {
        {"文件或目录不存在", 1, "no file selected: the files or folders asked for do not exist"},
        {"压缩失败", 2, "packing the archive failed"},
        {"超过设置文件最大值", 3, "the archive is over the task's size limit"},
    };
    for (const Known& k : kKnown) {
        if (reason == k.reason)
            return FailureMeaning{k.status, k.meaning};
    }
    return FailureMeaning{-1, reason.empty() ? std::string() : "a reason this back end does not know"};
}

} // namespace zb
