/*
 * Collects the text of one log statement and passes it to DoLog2 when the record is destroyed. The
 * stream operators turn their argument into UTF-16 units and go through append, which copies them
 * and enlarges the buffer when needed. The level is asked once, in the constructor; append drops
 * everything for a disabled record, so the same test in the converting operators merely saves the
 * conversion. The static helpers shorten the compiler's file and function strings and find the
 * name of the component's own file.
 */
#include "host/logrecord.h"

#include <QByteArray>

#include <algorithm>
#include <limits>
#include <new>

#include "hx/hxlog.h"
#include "platform/platform.h"

namespace {

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looked up while the library loads, so the first record does not pay for it
// and the name is fixed before any thread logs.
const char* const g_moduleFileNameAtLoad = LogRecord::moduleFileName();

} // namespace

// The module name is kept as a pointer, so it must outlive the record; the source path and the
// function name are held as copies.
LogRecord::LogRecord(unsigned short level, const char* module, const char* sourceFile,
                     unsigned short line, const char* prettyFunction)
    : m_level(level), m_module(module ? module : ""), m_source(sourceFile ? sourceFile : ""),
      m_line(line), m_function(functionName(prettyFunction)), m_enabled(IsLogLevelEnabled(level)),
      m_text(m_inline)
{
    // The destructor passes m_text on even when nothing was appended, so the empty text needs its
    // terminating zero from the start.
    m_inline[0] = 0;
}

LogRecord::~LogRecord()
{
    DoLog2(m_level, m_module, m_source.c_str(), m_line, m_function.c_str(), m_enabled ? m_text : u"",
           moduleFileName());
    // m_text points at m_inline until append outgrows it; just a heap buffer may be deleted, and
    // not before DoLog2 has returned.
    if (m_text != m_inline)
        delete[] m_text;
}

LogRecord& LogRecord::operator<<(const QString& text)
{
    return append(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

LogRecord& LogRecord::operator<<(const char16_t* text)
{
    if (!text)
        return *this;
    return append(text, std::char_traits<char16_t>::length(text));
}

LogRecord& LogRecord::operator<<(const std::u16string& text)
{
    return append(text.data(), text.size());
}

LogRecord& LogRecord::operator<<(const std::wstring& text)
{
    if (!m_enabled)
        return *this;
    return *this << QString::fromStdWString(text);
}

LogRecord& LogRecord::operator<<(const char* text)
{
    if (!m_enabled || !text)
        return *this;
    return *this << QString::fromUtf8(text);
}

LogRecord& LogRecord::operator<<(const std::string& text)
{
    if (!m_enabled)
        return *this;
    // Passing the size keeps a zero byte inside the string from ending the conversion early.
    return *this << QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

LogRecord& LogRecord::operator<<(const QByteArray& text)
{
    if (!m_enabled)
        return *this;
    return *this << QString::fromUtf8(text);
}

LogRecord& LogRecord::operator<<(bool value)
{
    return value ? append(u"true", 4) : append(u"false", 5);
}

LogRecord& LogRecord::appendUnsigned(unsigned long long value)
{
    // The digits are written from the end backwards, and 24 places hold the 20 digits of the
    // largest 64-bit value. For 305 `at` goes 24, 23, 22, 21 and append gets the 3 units from
    // index 21. The loop runs once even for zero, which gives "0".
    char16_t digits[24];
    std::size_t at = sizeof digits / sizeof digits[0];
    do {
        digits[--at] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return append(digits + at, sizeof digits / sizeof digits[0] - at);
}

LogRecord& LogRecord::appendSigned(long long value)
{
    if (value >= 0)
        return appendUnsigned(static_cast<unsigned long long>(value));
    if (!m_enabled)
        return *this;
    append(u"-", 1);
    // Negating in unsigned arithmetic keeps the lowest value exact.
    return appendUnsigned(0ULL - static_cast<unsigned long long>(value));
}

LogRecord& LogRecord::append(const char16_t* units, std::size_t count)
{
    if (!m_enabled || count == 0)
        return *this;
    // With this limit neither the sum below nor the doubling of the capacity can wrap around. A
    // text that would pass it is dropped whole.
    if (count > std::numeric_limits<std::size_t>::max() / 4 - m_length)
        return *this;
    // The extra unit is the terminating zero: 500 units held and 100 added need 601, so the
    // capacity goes from 512 to 1024.
    const std::size_t needed = m_length + count + 1;
    if (needed > m_capacity) {
        std::size_t cap = kInlineUnits;
        while (cap < needed)
            cap *= 2;
        auto* grown = new (std::nothrow) char16_t[cap];
        if (!grown)
            return *this; // out of memory: the record keeps what it has
        // The terminating zero is not copied, because it is written anew after the added units.
        // The old buffer must stay alive until this copy is done.
        std::copy(m_text, m_text + m_length, grown);
        if (m_text != m_inline)
            delete[] m_text;
        m_text = grown;
        m_capacity = cap;
    }
    std::copy(units, units + count, m_text + m_length);
    m_length += count;
    m_text[m_length] = 0;
    return *this;
}

std::string LogRecord::sourcePath(const char* file)
{
    std::string path(file ? file : "");
    const std::string marker = "zentucollect/";
    const auto at = path.rfind(marker);
    // The marker counts only as a whole folder name: "/src/zentucollect/upload/a.cpp" becomes
    // "upload/a.cpp", while "/src/myzentucollect/a.cpp" keeps its folders.
    if (at != std::string::npos && (at == 0 || path[at - 1] == '/'))
        path = path.substr(at + marker.size());
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder, so "v1.2/tool" is left as it is.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.resize(dot);
    return path;
}

std::string LogRecord::functionName(const char* prettyFunction)
{
    std::string f(prettyFunction ? prettyFunction : "");
    // Anonymous namespaces carry blanks and parentheses of their own.
    for (const char* anon : {"(anonymous namespace)::", "{anonymous}::"}) {
        // This has to come before the search for the parameter list, which would otherwise stop at
        // the parenthesis of the namespace.
        for (auto at = f.find(anon); at != std::string::npos; at = f.find(anon))
            f.erase(at, std::char_traits<char>::length(anon));
    }
    const auto paren = f.find('(');
    if (paren != std::string::npos)
        f.resize(paren);
    // The return type ends at the last blank outside template brackets.
    int depth = 0;
    std::size_t start = 0;
    // "std::map<int, int> Foo::bar" has a blank at depth 1, which is skipped, and one at depth 0,
    // so `start` ends at "Foo::bar".
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '<')
            ++depth;
        else if (f[i] == '>')
            --depth;
        else if (f[i] == ' ' && depth == 0)
            start = i + 1;
    }
    f = f.substr(start);
    // In "char *Foo::name" the star follows the last blank and would stay in front of the name.
    while (!f.empty() && (f.front() == '*' || f.front() == '&'))
        f.erase(0, 1);
    return f;
}

const char* LogRecord::moduleFileName()
{
    // The string is built once and kept, so the returned pointer stays valid after the call.
    static const std::string name = fileNameOf(platform::ownModulePath());
    return name.c_str();
}
