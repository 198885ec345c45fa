#pragma once

#include <string>

namespace zb {

// What a failure request's reason says. The component sends a fixed reason
// text per status (1 no file, 2 packing failed, 3 over the size limit) and
// not the status itself, so the status is read back from the text.
struct FailureMeaning {
    int status = -1; // -1: a reason this back end does not know
    std::string meaning;
};

FailureMeaning describeFailure(const std::string& reason);

} // namespace zb
