// Feeds arbitrary bytes to the host's JSON reader and walks whatever tree it
// accepts; every value read goes through the writer, whose output must be a
// document the reader accepts again.
#include "hx/hxjson.h"

// The reader is compiled into the target itself: the host libraries are not
// built with coverage instrumentation, and without it the fuzzer would be
// blind to the parser's paths. Its definitions take precedence over the
// library's copy.
#include "../../hx/hxbase/hxjson.cpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void walk(const HxJsonObject& node, HxJsonRW& writer, int depth)
{
    if (depth > HxJsonDocument::kMaxDepth + 1)
        std::abort(); // the reader let a deeper document through
    const QString text = node.value();
    const int count = node.getChildCount();
    for (int i = 0; i < count; ++i) {
        const HxJsonObject child = node.getChildObject(i);
        if (!child.isValid())
            std::abort();
        if (node.isObject()) {
            if (!node.getChildObject(child.name()).isValid())
                std::abort();
            (void)node.get(child.name());
        }
        writer.setValue(child.name(), child.value(), i % 2);
        walk(child, writer, depth + 1);
    }
    (void)node.getChildObject(count).isValid();
    (void)node.get(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HxJsonDocument doc;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (!doc.loadFromData(input))
        return 0;
    HxJsonRW writer;
    walk(doc.rootObject(), writer, 1);
    const QByteArray written = writer.save();
    if (!written.isEmpty()) {
        HxJsonDocument again;
        if (!again.loadFromData(written))
            std::abort();
    }
    return 0;
}
