/*
 * Starts PostgreSQL and RadosGW by script and hands out a new database or bucket on them. Both
 * requests pass through ready(), so the first one starts the daemons and later ones reuse the
 * stored addresses. A failed start is remembered and reported to later callers, not tried again.
 * At process exit, stop() gives the scripts back the folders they had named.
 */
#include "shareddaemons.h"

#include "base/crypto.h"
#include "objects/s3objectstore.h"
#include "state/pgconnection.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include <unistd.h>

namespace {

// Runs a daemon script; its "key=value" lines.
bool runScript(const std::string& command, std::map<std::string, std::string>* values, std::string* error)
{
    // Only standard output is captured; the script's standard error goes where the test's own
    // goes.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *error = "cannot run " + command;
        return false;
    }
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    const int status = ::pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first "=", so a value may hold more of them: "url=a?b=c" gives "a?b=c".
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            (*values)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Checked after the lines are stored, so a failed script's values still reach the caller.
    if (status != 0) {
        *error = command + " failed (see its output above)";
        return false;
    }
    return true;
}

std::string scriptPath(const char* name)
{
    return std::string(ZENTU_TEST_DAEMONS_DIR) + "/" + name;
}

} // namespace

SharedDaemons& SharedDaemons::instance()
{
    // Never deleted, so the object and its mutex are still there when the exit handler runs.
    static SharedDaemons* daemons = [] {
        auto* d = new SharedDaemons();
        std::atexit([] { SharedDaemons::instance().stop(); });
        return d;
    }();
    return *daemons;
}

bool SharedDaemons::ready(std::string* error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_tried) {
        m_tried = true;
        std::map<std::string, std::string> pg;
        std::map<std::string, std::string> rgw;
        if (runScript(scriptPath("postgres.sh") + " start --owner " + std::to_string(::getpid()), &pg, &m_failure)) {
            m_pgUrl = pg["url"];
            m_pgDir = pg["dir"];
            if (runScript(scriptPath("radosgw.sh") + " start --owner " + std::to_string(::getpid()), &rgw, &m_failure)) {
                m_rgwEndpoint = rgw["endpoint"];
                m_rgwKeyFile = rgw["keyfile"];
                m_rgwDir = rgw["dir"];
            }
        } else {
            // Kept after a failed start too, so that stop() can still pass the folder to the
            // script.
            m_pgDir = pg["dir"];
        }
    }
    if (!m_failure.empty()) {
        *error = m_failure;
        return false;
    }
    return true;
}

std::string SharedDaemons::newDatabase(std::string* error)
{
    if (!ready(error))
        return std::string();
    zb::PgConnection admin(m_pgUrl);
    if (!admin.open(error))
        return std::string();
    const std::string name = "zt_" + zb::randomHex(8);
    if (!admin.exec("CREATE DATABASE " + name)) {
        *error = admin.lastError();
        return std::string();
    }
    // Swaps the database name after the last slash: ".../postgres" becomes ".../zt_<hex>".
    return m_pgUrl.substr(0, m_pgUrl.rfind('/') + 1) + name;
}

bool SharedDaemons::newBucket(zb::ObjectStoreOptions* options, std::string* error)
{
    if (!ready(error))
        return false;
    options->location = "s3://zt-" + zb::randomHex(8);
    options->s3Endpoint = m_rgwEndpoint;
    options->s3KeyFile = m_rgwKeyFile;
    zb::S3ObjectStore store;
    return store.open(*options, error) && store.createBucket(error);
}

void SharedDaemons::stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // RadosGW goes first, the reverse of the starting order.
    if (!m_rgwDir.empty())
        std::system((scriptPath("radosgw.sh") + " stop " + m_rgwDir).c_str());
    if (!m_pgDir.empty())
        std::system((scriptPath("postgres.sh") + " stop " + m_pgDir).c_str());
    m_rgwDir.clear();
    m_pgDir.clear();
}
