#pragma once

namespace zb {

// glibc raises its mmap threshold as large blocks are freed (up to 32 MiB),
// after which buffers of a few MiB (S3 ranged-read windows, answers) come
// from the worker threads' own arenas and stay there once freed: sixteen
// threads each keeping their last few windows grow the process by hundreds
// of MiB that it does not hold. A fixed threshold of 1 MiB sends such
// buffers to mmap, so they go back to the system when freed. Once per
// process; later calls do nothing.
void returnLargeBuffersToTheSystem();

} // namespace zb
