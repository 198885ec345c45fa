/*
 * Gives each test a database, a bucket and a login secret, and turns them into the options and
 * tickets with which several server processes share one store.
 */
#include "sharedstoretest.h"
#include "shareddaemons.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "protocol/tickets.h"

void SharedStoreTest::SetUp()
{
    std::string error;
    SharedDaemons& daemons = SharedDaemons::instance();
    m_db = daemons.newDatabase(&error);
    ASSERT_FALSE(m_db.empty()) << error;
    ASSERT_TRUE(daemons.newBucket(&m_objects, &error)) << error;
    m_secretFile = m_shared.path().toStdString() + "/login-secret";
    // The secret is kept as a file for the processes' options and in memory for ticket(), so both
    // sides use the same one.
    ASSERT_TRUE(zb::ensureSecretFile(m_secretFile, &m_secret, &error)) << error;
}

QStringList SharedStoreTest::storeArguments() const
{
    return {"--db", QString::fromStdString(m_db), "--objects", QString::fromStdString(m_objects.location),
            "--s3-endpoint", QString::fromStdString(m_objects.s3Endpoint), "--s3-key-file",
            QString::fromStdString(m_objects.s3KeyFile), "--secret-file", QString::fromStdString(m_secretFile),
            "--objects-key-file", QString::fromStdString(objectsKeyFile())};
}

std::string SharedStoreTest::ticket(const std::string& uid) const
{
    return zb::makeTicket(m_secret, uid, zb::nowSeconds() + 600);
}
