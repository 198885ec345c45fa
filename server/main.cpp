/*
 * Hands the arguments, without the program name, to the backend command and exits with its result.
 */
#include "admin/cli.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return zb::runBackendCommand(args, std::cout, std::cerr);
}
