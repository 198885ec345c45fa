#include "host/logrecord.h"

#include <QByteArray>

#include "host/hxlog.h"

LogRecord::LogRecord(unsigned short level, const char* module, const char* sourceFile,
                     unsigned short line, const char* prettyFunction)
    : m_level(level), m_module(module), m_source(sourceFile), m_line(line),
      m_function(functionName(prettyFunction)), m_enabled(IsLogLevelEnabled(level)), m_text(m_inline)
{
    m_inline[0] = 0;
}

LogRecord::~LogRecord()
{
    DoLog2(m_level, m_module, m_source.c_str(), m_line, m_function.c_str(), m_enabled ? m_text : u"",
           moduleFileName());
    if (m_text != m_inline)
        delete[] m_text;
}

LogRecord& LogRecord::operator<<(const QString& text)
{
    return append(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}
LogRecord& LogRecord::operator<<(const char16_t* text) { return *this << QString::fromUtf16(text); }
LogRecord& LogRecord::operator<<(const std::u16string& text) { return append(text.data(), text.size()); }
LogRecord& LogRecord::operator<<(const std::wstring& text) { return *this << QString::fromStdWString(text); }
LogRecord& LogRecord::operator<<(const char* text) { return *this << QString::fromUtf8(text); }
LogRecord& LogRecord::operator<<(const std::string& text) { return *this << QString::fromStdString(text); }
LogRecord& LogRecord::operator<<(const QByteArray& text) { return *this << QString::fromUtf8(text); }
LogRecord& LogRecord::operator<<(bool value) { return *this << (value ? "true" : "false"); }
LogRecord& LogRecord::appendUnsigned(unsigned long long value) { return *this << QString::number(value); }
LogRecord& LogRecord::appendSigned(long long value) { return *this << QString::number(value); }

LogRecord& LogRecord::append(const char16_t* units, std::size_t count)
{
    if (!m_enabled)
        return *this;
    if (m_length + count + 1 > m_capacity) {
        std::size_t cap = kInlineUnits;
        while (cap < m_length + count + 1)
            cap *= 2;
        auto* grown = new char16_t[cap];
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
    if (at != std::string::npos)
        path = path.substr(at + marker.size());
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        path.resize(dot);
    return path;
}

std::string LogRecord::functionName(const char* prettyFunction)
{
    std::string f(prettyFunction ? prettyFunction : "");
    const auto paren = f.find('(');
    if (paren != std::string::npos)
        f.resize(paren);
    const auto space = f.rfind(' ');
    if (space != std::string::npos)
        f = f.substr(space + 1);
    while (!f.empty() && (f.front() == '*' || f.front() == '&'))
        f.erase(0, 1);
    return f;
}

const char* LogRecord::moduleFileName()
{
    return "";
}
