#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zb {

// Runs one `zentu-backend` command line (without the program name) and
// returns its exit status: 0 done, 1 failed, 2 wrong usage.
int runBackendCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace zb
