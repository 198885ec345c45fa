// Loads the tiny component by path, starts it and prints the records it
// logged: "<module> <function> <text>", one a line.
#include "hx/hxcomponententry.h"
#include "hx/hxlog.h"

#include <QString>

#include <cstdio>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    HxInstallLogHandler([](const HxLogMessage& m) {
        std::printf("%s %s %s\n", m.module.c_str(), m.function.c_str(),
                    QString::fromStdU16String(m.text).toUtf8().constData());
    });
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "tinyhost: %s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<hx::CreateComInstanceFn>(dlsym(library, hx::kCreateComInstanceSymbol));
    void* object = nullptr;
    if (!create || create("com.example.tiny", nullptr, &object) != hx::kS_OK)
        return 1;
    auto* entry = static_cast<hx::IHxComponentEntry*>(static_cast<hx::IHxUnknown*>(object));
    const bool started = entry->StartComponent(nullptr);
    entry->StopComponent();
    entry->Release();
    return started ? 0 : 1;
}
