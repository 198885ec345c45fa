#pragma once

#include <cstddef>
#include <vector>

struct MHD_Connection;

namespace zb::http {

// Resumes connections answered on this thread together, at the end of a
// scope (or every kMaxHeld answers), instead of one at a time between the
// answers' own work. An event loop looks through all of its suspended
// connections each time it is told of resumed ones, and a resume waits for
// such a look in progress: resumed back to back, one look takes many of them.
// The bound keeps a wave's first answers from waiting for its last: 512 of
// them are made in a millisecond or two, and a wave of 10,000 costs each loop
// about 20 looks instead of 80.
// A connection handed over here is one whose answer is ready and which
// nothing else resumes or closes; it is resumed before the scope ends.
class ResumeBatch {
public:
    static constexpr size_t kMaxHeld = 512;

    ResumeBatch();
    ~ResumeBatch();
    ResumeBatch(const ResumeBatch&) = delete;
    ResumeBatch& operator=(const ResumeBatch&) = delete;

    // True when a batch is open on this thread: it resumes the connection
    // later. False: the caller resumes it now.
    static bool hold(MHD_Connection* connection);

private:
    void flush();

    std::vector<MHD_Connection*> m_held;
    ResumeBatch* m_outer = nullptr;
};

} // namespace zb::http
