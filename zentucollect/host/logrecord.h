#pragma once

// One log statement of the component: made at the statement, handed to the
// host's logging sink (DoLog2) when the statement ends.
//
//   ZLOG << "initZoneUpload m_file=[" << m_file << "]";
//
// The level is asked once when the record is made; when it is disabled every
// append is skipped and DoLog2 still runs, with an empty text. The text starts
// in a buffer of 512 UTF-16 units held in the record and moves to a heap
// buffer of 512 units doubled until the text and its terminating zero fit.

#include <QString>

#include <cstddef>
#include <string>
#include <type_traits>

class QByteArray;

class LogRecord {
public:
    static constexpr std::size_t kInlineUnits = 512;

    LogRecord(unsigned short level, const char* module, const char* sourceFile,
              unsigned short line, const char* prettyFunction);
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    ~LogRecord();

    LogRecord& operator<<(const QString& text);
    LogRecord& operator<<(const char16_t* text);
    LogRecord& operator<<(const std::u16string& text);
    LogRecord& operator<<(const std::wstring& text);
    // 8-bit texts are UTF-8 on this platform.
    LogRecord& operator<<(const char* text);
    LogRecord& operator<<(const std::string& text);
    LogRecord& operator<<(const QByteArray& text);
    LogRecord& operator<<(bool value);

    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    LogRecord& operator<<(T value)
    {
        if constexpr (std::is_signed_v<T>)
            return appendSigned(static_cast<long long>(value));
        else
            return appendUnsigned(static_cast<unsigned long long>(value));
    }

    bool enabled() const { return m_enabled; }
    const char16_t* text() const { return m_text; }
    std::size_t length() const { return m_length; }
    std::size_t capacity() const { return m_capacity; }

    // "upload/arkoupload" from the compiler's path of the source file.
    static std::string sourcePath(const char* file);
    // "ArkoUpload::initZoneUpload" from __PRETTY_FUNCTION__.
    static std::string functionName(const char* prettyFunction);
    // The component's own file name without its folder, found once at load.
    static const char* moduleFileName();

private:
    LogRecord& append(const char16_t* units, std::size_t count);
    LogRecord& appendUnsigned(unsigned long long value);
    LogRecord& appendSigned(long long value);

    unsigned short m_level;
    const char* m_module;
    std::string m_source;
    unsigned short m_line;
    std::string m_function;
    bool m_enabled;
    char16_t m_inline[kInlineUnits];
    char16_t* m_text;
    std::size_t m_length = 0;
    std::size_t m_capacity = kInlineUnits;
};

#define ZLOG_MODULE(module) \
    LogRecord(1, module, LogRecord::sourcePath(__FILE__).c_str(), __LINE__, __PRETTY_FUNCTION__)
#define ZLOG ZLOG_MODULE("ZentuCollect")
