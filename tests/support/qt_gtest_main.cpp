#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test runs with a QCoreApplication on the main thread, as the host's
// event loop would be. A test process never touches the user's real host
// folders: unless the caller chose a home, it gets a private one that goes
// away with the process.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QByteArray home;
    if (!qEnvironmentVariableIsSet("ZENTU_HOME")) {
        home = QDir::tempPath().toUtf8() + "/zentu-test-home-XXXXXX";
        if (mkdtemp(home.data()))
            qputenv("ZENTU_HOME", home);
        else
            home.clear();
    }
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    if (!home.isEmpty())
        QDir(QString::fromUtf8(home)).removeRecursively();
    return result;
}

// Sanitizer run-time defaults of every test executable. Qt and the other
// system libraries are not instrumented: TSan cannot see the ordering their
// atomics give, and they keep one-time allocations for the whole process.
#if defined(__SANITIZE_THREAD__)
#define ZENTU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZENTU_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZENTU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTU_ASAN 1
#endif
#endif

#ifdef ZENTU_TSAN
extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so\n"
           "race:libQt6Network.so\n"
           "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Network.so\n"
           // Qt's GLib event dispatcher orders its work in ways TSan cannot see.
           "race:libglib-2.0.so\n"
           "called_from_lib:libglib-2.0.so\n"
           // cpp-httplib's compiled part copies and compares inside its regex
           // matching with orderings TSan cannot see.
           "called_from_lib:libcpp-httplib.so\n";
}
#endif

#ifdef ZENTU_ASAN
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:strict_string_checks=1";
}
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6Core.so\n"
           "leak:libQt6Network.so\n"
           "leak:libcurl.so\n"
           "leak:libcrypto.so\n"
           "leak:libgnutls.so\n";
}
#endif
