// Prints how long the host's JSON reader takes for wide objects, long arrays
// and a typical task-info answer, read member by member as the component does.
#include "hx/hxjson.h"

#include <chrono>
#include <cstdio>

namespace {

// Times the parse and the walk over the root's children as one figure, so lookup by index that
// slows with position shows up too. Gives -1, with `members` untouched, when the text does not
// load.
double seconds(const QByteArray& text, int* members)
{
    const auto start = std::chrono::steady_clock::now();
    HxJsonDocument doc;
    if (!doc.loadFromData(text))
        return -1;
    const HxJsonObject root = doc.rootObject();
    const int count = root.getChildCount();
    // Summed and tested in the return value, so the reads have a use and are not optimised away.
    long long chars = 0;
    for (int i = 0; i < count; ++i)
        chars += root.getChildObject(i).value().size();
    *members = count;
    const auto end = std::chrono::steady_clock::now();
    return chars >= 0 ? std::chrono::duration<double>(end - start).count() : -1;
}

// For n = 2: {"k0":0,"k1":1}; every key is distinct.
QByteArray wideObject(int n)
{
    QByteArray d = "{";
    for (int i = 0; i < n; ++i) {
        if (i)
            d += ',';
        d += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
    }
    return d + "}";
}

// For n = 1: [{"taskId":"t0","size":50}], so each child read is itself an object.
QByteArray longArray(int n)
{
    QByteArray d = "[";
    for (int i = 0; i < n; ++i) {
        if (i)
            d += ',';
        d += "{\"taskId\":\"t" + QByteArray::number(i) + "\",\"size\":50}";
    }
    return d + "]";
}

} // namespace

int main()
{
    for (int n : {1000, 10000, 100000, 300000}) {
        int members = 0;
        // Built before the call, so its cost stays outside the timing.
        const QByteArray text = wideObject(n);
        std::printf("object of %7d members, %8lld bytes: %.3f s\n", n, static_cast<long long>(text.size()),
                    seconds(text, &members));
    }
    for (int n : {1000, 10000, 100000}) {
        int members = 0;
        const QByteArray text = longArray(n);
        std::printf("array of  %7d objects, %8lld bytes: %.3f s\n", n, static_cast<long long>(text.size()),
                    seconds(text, &members));
    }
    // A text that failed to load shows only as -1.000 s in its line.
    return 0;
}
