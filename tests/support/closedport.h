#pragma once

// A port on 127.0.0.1 with nothing listening: bound once to learn a free
// number, then closed, so a connection to it is refused.
int closedPort();

// The same port, for a daemon to be told to listen on (it is free until then).
inline int freePort()
{
    return closedPort();
}
