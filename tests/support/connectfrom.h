#pragma once

#include <string>

// A blocking TCP connection from `from` (a 127.x.y.z address, so that a test
// can be several clients) to 127.0.0.1:port; -1 when it cannot be made.
int connectFrom(const std::string& from, int port);
