#include "hx/hxjson.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using Json = nlohmann::ordered_json;

struct HxJsonObject::Node {
    Json json;
};

namespace {

const Json* asJson(const void* value)
{
    return static_cast<const Json*>(value);
}

std::string dumpCompact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds the tree from the parser's events. nlohmann's own builder for
// ordered objects looks every key up by a linear search (quadratic in the
// number of members, minutes for an answer of a few MiB); here each object
// under construction keeps a hash of its keys. The depth limit is checked as
// each container opens, so a hostile document is refused before the tree
// grows deep; the parser itself keeps its nesting on the heap.
class TreeBuilder {
public:
    using Object = Json::object_t;
    using Members = Object::Container;

    TreeBuilder(Json* root, int maxDepth) : m_root(root), m_maxDepth(maxDepth) {}

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)) != nullptr; }
    bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(Json::binary_t&) { return false; } // not produced by JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name)
    {
        Members& members = m_stack.back().value->get_ref<Object&>();
        const auto [at, fresh] = m_stack.back().keys.try_emplace(name, members.size());
        if (fresh)
            members.emplace_back(std::move(name), nullptr);
        else
            members[at->second].second = nullptr; // a repeated name: the last value wins, in the first place
        m_pending = &members[at->second].second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> keys; // objects only
    };

    // Places a value as the root, the next array element or the pending
    // member's value; returns where it went.
    Json* put(Json&& v)
    {
        if (m_stack.empty()) {
            *m_root = std::move(v);
            return m_root;
        }
        Json* parent = m_stack.back().value;
        if (parent->is_array()) {
            auto& elements = parent->get_ref<Json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        if (!m_pending)
            return nullptr;
        *m_pending = std::move(v);
        Json* placed = m_pending;
        m_pending = nullptr;
        return placed;
    }

    bool open(Json&& container)
    {
        if (static_cast<int>(m_stack.size()) >= m_maxDepth)
            return false;
        Json* placed = put(std::move(container));
        if (!placed)
            return false;
        // Only the innermost container grows, so the addresses of the open
        // ones stay put.
        m_stack.push_back(Open{placed, {}});
        return true;
    }

    bool close()
    {
        if (m_stack.empty())
            return false;
        m_stack.pop_back();
        return true;
    }

    Json* m_root;
    int m_maxDepth;
    std::vector<Open> m_stack;
    Json* m_pending = nullptr;
};

// Shortest round-trip digits of a double in plain notation: no exponent, and
// no ".0" tail on a whole value ("1.5", "0.0000001", "2").
std::string plainNumber(double value)
{
    if (!std::isfinite(value))
        return std::string();
    std::string text = Json(value).dump(); // e.g. "-1.5e-07", "1e+300", "2.0"
    std::string sign;
    if (!text.empty() && text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    int exponent = 0;
    const auto e = text.find_first_of("eE");
    if (e != std::string::npos) {
        exponent = std::atoi(text.c_str() + e + 1);
        text.resize(e);
    }
    std::string digits = text;
    int pointAt = static_cast<int>(digits.size());
    const auto dot = digits.find('.');
    if (dot != std::string::npos) {
        pointAt = static_cast<int>(dot);
        digits.erase(dot, 1);
    }
    pointAt += exponent;
    while (pointAt > static_cast<int>(digits.size()))
        digits += '0';
    std::string out;
    if (pointAt <= 0)
        out = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
    else
        out = digits.substr(0, static_cast<std::size_t>(pointAt)) + '.' +
              digits.substr(static_cast<std::size_t>(pointAt));
    while (!out.empty() && out.back() == '0' && out.find('.') != std::string::npos)
        out.pop_back();
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    if (out.find_first_not_of('0') == std::string::npos)
        out = "0";
    return out == "0" ? out : sign + out;
}

QString textOf(const Json* value)
{
    if (!value)
        return QString();
    switch (value->type()) {
    case Json::value_t::string:
        return QString::fromStdString(value->get_ref<const std::string&>());
    case Json::value_t::number_integer:
        return QString::number(value->get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(value->get<std::uint64_t>());
    case Json::value_t::number_float:
        return QString::fromStdString(plainNumber(value->get<double>()));
    case Json::value_t::boolean:
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::object:
    case Json::value_t::array:
        return QString::fromStdString(dumpCompact(*value));
    default:
        return QString();
    }
}

} // namespace

HxJsonObject::HxJsonObject() = default;

HxJsonObject::HxJsonObject(std::shared_ptr<const Node> root, const void* value, QString name)
    : m_root(std::move(root)), m_value(m_root ? value : nullptr), m_name(std::move(name))
{
}

bool HxJsonObject::isValid() const
{
    return m_value != nullptr;
}

bool HxJsonObject::isObject() const
{
    return m_value && asJson(m_value)->is_object();
}

bool HxJsonObject::isArray() const
{
    return m_value && asJson(m_value)->is_array();
}

HxJsonObject HxJsonObject::getChildObject(const QString& name) const
{
    if (!isObject())
        return HxJsonObject();
    const Json& object = *asJson(m_value);
    const auto it = object.find(name.toStdString());
    if (it == object.end())
        return HxJsonObject();
    return HxJsonObject(m_root, &*it, name);
}

HxJsonObject HxJsonObject::getChildObject(int index) const
{
    if (index < 0 || index >= getChildCount())
        return HxJsonObject();
    const Json& value = *asJson(m_value);
    const auto at = static_cast<std::size_t>(index);
    if (value.is_array())
        return HxJsonObject(m_root, &value.get_ref<const Json::array_t&>()[at], QString());
    // The members lie in a vector: the n-th is reached directly.
    const auto& members = static_cast<const Json::object_t::Container&>(value.get_ref<const Json::object_t&>());
    const auto& member = members[at];
    return HxJsonObject(m_root, &member.second, QString::fromStdString(member.first));
}

int HxJsonObject::getChildCount() const
{
    if (!isObject() && !isArray())
        return 0;
    const std::size_t size = asJson(m_value)->size();
    return size > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
}

QString HxJsonObject::get(const QString& name) const
{
    return getChildObject(name).value();
}

QString HxJsonObject::value() const
{
    return textOf(asJson(m_value));
}

QString HxJsonObject::name() const
{
    return m_name;
}

HxJsonDocument::HxJsonDocument() = default;

bool HxJsonDocument::loadFromData(const QByteArray& data)
{
    m_root.reset();
    // A zero byte is never valid JSON, and the parser would take it for the
    // end of the text and accept whatever follows it.
    if (data.isEmpty() || data.contains('\0'))
        return false;
    auto node = std::make_shared<HxJsonObject::Node>();
    try {
        TreeBuilder builder(&node->json, kMaxDepth);
        if (!Json::sax_parse(data.cbegin(), data.cend(), &builder))
            return false;
    } catch (...) {
        return false; // allocation failure on a huge document
    }
    m_root = std::move(node);
    return true;
}

HxJsonObject HxJsonDocument::rootObject() const
{
    if (!m_root)
        return HxJsonObject();
    return HxJsonObject(m_root, &m_root->json, QString());
}

struct HxJsonRW::Impl {
    Json object = Json::object();
};

namespace {

bool parseInteger(const std::string& text, Json* out)
{
    std::size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size())
        return false;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    errno = 0;
    char* end = nullptr;
    if (at == 1) {
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno == ERANGE)
            return false;
        *out = static_cast<std::int64_t>(v);
    } else {
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (errno == ERANGE)
            return false;
        *out = static_cast<std::uint64_t>(v);
    }
    return true;
}

// A text given as a number: an integer stays exactly that integer, any other
// JSON number is written as a double, and whatever is not a number as 0.
Json numberFromText(const QString& value)
{
    const std::string text = value.trimmed().toStdString();
    if (text.empty())
        return 0;
    Json number;
    if (parseInteger(text, &number))
        return number;
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_number()) {
        const double d = parsed.get<double>();
        if (std::isfinite(d))
            return d;
    }
    return 0;
}

} // namespace

HxJsonRW::HxJsonRW() : d(std::make_unique<Impl>()) {}

HxJsonRW::~HxJsonRW() = default;

void HxJsonRW::setValue(const QString& name, const QString& value, int type)
{
    Json member = type == Number ? numberFromText(value) : Json(value.toStdString());
    // ordered_json keeps the first position of a name when it is set again.
    d->object[name.toStdString()] = std::move(member);
}

QByteArray HxJsonRW::save() const
{
    if (d->object.empty())
        return QByteArray();
    return QByteArray::fromStdString(dumpCompact(d->object));
}

void HxJsonRW::free()
{
    d->object = Json::object();
}

bool HxJsonRW::isEmpty() const
{
    return d->object.empty();
}
