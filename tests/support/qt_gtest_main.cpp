#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test runs with a QCoreApplication on the main thread, as the host's
// event loop would be.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
