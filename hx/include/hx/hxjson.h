#pragma once

// The host's JSON reader and writer. The reader gives every member's value as
// text: a number in its plain decimal form (64-bit integers exact), a missing
// member as empty text, so every comparison with a server value is a text
// comparison. Member order is kept in reading and writing. Documents nested
// deeper than kMaxDepth are refused.

#include <QByteArray>
#include <QString>

#include <memory>

#include "hx/hxexport.h"

class HX_EXPORT HxJsonObject {
public:
    struct Node;

    HxJsonObject();
    HxJsonObject(std::shared_ptr<const Node> root, const void* value, QString name);

    bool isValid() const;
    bool isObject() const;
    bool isArray() const;

    // A member of an object by name; an invalid object when there is none.
    HxJsonObject getChildObject(const QString& name) const;
    // The n-th child of an array or object.
    HxJsonObject getChildObject(int index) const;
    int getChildCount() const;

    // A member's value as text; empty when missing.
    QString get(const QString& name) const;
    // This value as text (the same rules as get).
    QString value() const;
    // The member name of this child (empty for array elements and the root).
    QString name() const;

private:
    std::shared_ptr<const Node> m_root;
    const void* m_value = nullptr;
    QString m_name;
};

class HX_EXPORT HxJsonDocument {
public:
    static constexpr int kMaxDepth = 64;

    HxJsonDocument();
    // True when `data` is one whole JSON document.
    bool loadFromData(const QByteArray& data);
    HxJsonObject rootObject() const;

private:
    std::shared_ptr<const HxJsonObject::Node> m_root;
};

class HX_EXPORT HxJsonRW {
public:
    enum ValueType { String = 0, Number = 1 };

    HxJsonRW();
    ~HxJsonRW();
    HxJsonRW(const HxJsonRW&) = delete;
    HxJsonRW& operator=(const HxJsonRW&) = delete;

    // Appends a member (or replaces one of the same name in place). Type 0
    // writes `value` as a JSON string, 1 as a JSON number (a text that is not
    // a number is written as 0).
    void setValue(const QString& name, const QString& value, int type);
    // The object as compact UTF-8 JSON text; empty when no member was set.
    QByteArray save() const;
    // Drops every member.
    void free();
    bool isEmpty() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
