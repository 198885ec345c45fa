#pragma once

#include "objects/objectstore.h"

#include <memory>
#include <mutex>
#include <string>

// The throwaway PostgreSQL and RadosGW of one test process: started by the
// scripts in tests/daemons at the first use, stopped when the process ends.
// Each test gets a database and a bucket of its own on them.
class SharedDaemons {
public:
    static SharedDaemons& instance();

    // False (with the reason) when a daemon cannot be started.
    bool ready(std::string* error);
    // A new, empty database: "postgresql://.../zt_<hex>".
    std::string newDatabase(std::string* error);
    // A new, empty bucket; the options name it, the endpoint and the keys.
    bool newBucket(zb::ObjectStoreOptions* options, std::string* error);

private:
    SharedDaemons() = default;
    void stop();

    std::mutex m_lock;
    bool m_tried = false;
    std::string m_failure;
    std::string m_pgUrl;
    std::string m_pgDir;
    std::string m_rgwEndpoint;
    std::string m_rgwKeyFile;
    std::string m_rgwDir;
};
