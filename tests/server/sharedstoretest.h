#pragma once

#include "objects/objectstore.h"
#include "tempdir.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>

// Tests of several serve processes on one store: a PostgreSQL database and a
// RadosGW bucket of their own (on the shared daemons), and one login secret
// and one objects key in a shared folder, as every process of a fleet has.
class SharedStoreTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The serve options that put a process on this store.
    QStringList storeArguments() const;
    // A login ticket of `uid`, valid for ten minutes.
    std::string ticket(const std::string& uid) const;
    std::string objectsKeyFile() const { return m_shared.path().toStdString() + "/objects-key"; }

    TempDir m_shared;
    std::string m_db;
    zb::ObjectStoreOptions m_objects;
    std::string m_secretFile;
    std::string m_secret;
};
