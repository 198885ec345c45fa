/*
 * Fixes the behaviour of the JSON reader and writer that callers depend on. The reader tests load
 * a text into a document and walk it from the root through child objects, reading each value as
 * text. The refusal tests make sure that a bad text leaves nothing to read. The writer tests set
 * members one at a time and compare the saved bytes exactly, and one of them loads the result back
 * to show that both sides agree on escaping.
 */
#include "hx/hxjson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A refused text is reported but does not stop the test, so the caller still gets a root, though
// an invalid one.
HxJsonObject rootOf(HxJsonDocument& doc, const char* text)
{
    EXPECT_TRUE(doc.loadFromData(QByteArray(text))) << text;
    return doc.rootObject();
}

struct ValueCase {
    const char* json;
    const char* member;
    const char* expected;
};

class JsonValueText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JsonValueText, ReadsMemberAsText)
{
    const ValueCase& c = GetParam();
    HxJsonDocument doc;
    const HxJsonObject root = rootOf(doc, c.json);
    EXPECT_EQ(root.get(QString::fromUtf8(c.member)).toStdString(), std::string(c.expected)) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonValueText,
    ::testing::Values(
        ValueCase{R"({"code":1})", "code", "1"},
        ValueCase{R"({"code":"1"})", "code", "1"},
        ValueCase{R"({"code":" 1"})", "code", " 1"},
        ValueCase{R"({"code":1})", "missing", ""},
        ValueCase{R"({"n":0})", "n", "0"},
        ValueCase{R"({"n":-17})", "n", "-17"},
        ValueCase{R"({"n":18446744073709551615})", "n", "18446744073709551615"},
        ValueCase{R"({"n":-9223372036854775808})", "n", "-9223372036854775808"},
        ValueCase{R"({"n":9223372036854775807})", "n", "9223372036854775807"},
        ValueCase{R"({"b":true,"f":false})", "b", "true"},
        ValueCase{R"({"b":true,"f":false})", "f", "false"},
        ValueCase{R"({"z":null})", "z", ""},
        ValueCase{R"({"x":1.5})", "x", "1.5"},
        ValueCase{R"({"x":-0.25})", "x", "-0.25"},
        ValueCase{R"({"x":1e-7})", "x", "0.0000001"},
        ValueCase{R"({"x":2.0})", "x", "2"},
        ValueCase{R"({"x":1.5e3})", "x", "1500"},
        ValueCase{R"({"x":1e20})", "x", "100000000000000000000"},
        ValueCase{R"({"x":0.1})", "x", "0.1"},
        ValueCase{R"({"s":"a\"b\\c\n\u00e9\u4e2d"})", "s", "a\"b\\c\n\xc3\xa9\xe4\xb8\xad"},
        ValueCase{R"({"o":{ "b" : [1, "2", {"c":null}] }})", "o", R"({"b":[1,"2",{"c":null}]})"},
        ValueCase{R"({"a":[]})", "a", "[]"},
        ValueCase{R"({"d":1,"d":2})", "d", "2"}));

TEST(JsonReader, KeepsMemberOrderAndNames)
{
    HxJsonDocument doc;
    const HxJsonObject root = rootOf(doc, R"({"zeta":1,"alpha":"x","mid":[true]})");
    ASSERT_TRUE(root.isObject());
    ASSERT_EQ(root.getChildCount(), 3);
    const char* names[] = {"zeta", "alpha", "mid"};
    const char* values[] = {"1", "x", "[true]"};
    for (int i = 0; i < 3; ++i) {
        const HxJsonObject child = root.getChildObject(i);
        ASSERT_TRUE(child.isValid());
        EXPECT_EQ(child.name().toStdString(), names[i]);
        EXPECT_EQ(child.value().toStdString(), values[i]);
    }
    EXPECT_EQ(root.getChildObject(QStringLiteral("alpha")).name(), QStringLiteral("alpha"));
}

// The second "a" replaces the value of the first without adding a child, so the count is 2 and "a"
// stays ahead of "b".
TEST(JsonReader, RepeatedNameKeepsFirstPlaceAndLastValue)
{
    HxJsonDocument doc;
    const HxJsonObject root = rootOf(doc, R"({"a":1,"b":2,"a":{"x":3}})");
    ASSERT_EQ(root.getChildCount(), 2);
    EXPECT_EQ(root.getChildObject(0).name(), QStringLiteral("a"));
    EXPECT_EQ(root.getChildObject(0).value(), QStringLiteral(R"({"x":3})"));
    EXPECT_EQ(root.getChildObject(1).name(), QStringLiteral("b"));
}

TEST(JsonReader, WideObjectKeepsEveryMemberInOrder)
{
    QByteArray text = "{";
    // Names count down while values count up, from "m4999":0 to "m0":4999, so a reader that sorted
    // members by name would fail the checks below.
    for (int i = 0; i < 5000; ++i)
        text += (i ? ",\"m" : "\"m") + QByteArray::number(4999 - i) + "\":" + QByteArray::number(i);
    text += "}";
    HxJsonDocument doc;
    ASSERT_TRUE(doc.loadFromData(text));
    const HxJsonObject root = doc.rootObject();
    ASSERT_EQ(root.getChildCount(), 5000);
    // Steps of 499 sample eleven places, from 0 to 4990; the last member is looked up by name
    // afterwards.
    for (int i = 0; i < 5000; i += 499) {
        EXPECT_EQ(root.getChildObject(i).name(), QStringLiteral("m%1").arg(4999 - i));
        EXPECT_EQ(root.getChildObject(i).value(), QString::number(i));
    }
    EXPECT_EQ(root.get(QStringLiteral("m0")), QStringLiteral("4999"));
}

TEST(JsonReader, WalksNestedArraysByIndex)
{
    HxJsonDocument doc;
    const HxJsonObject root = rootOf(doc, R"({"data":{"taskInfo":[[1,2],[],[{"taskId":"t9"}]]}})");
    const HxJsonObject list = root.getChildObject(QStringLiteral("data")).getChildObject(QStringLiteral("taskInfo"));
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.getChildCount(), 3);
    EXPECT_EQ(list.getChildObject(0).getChildCount(), 2);
    EXPECT_EQ(list.getChildObject(0).getChildObject(1).value(), QStringLiteral("2"));
    // Array elements have no name, so they can be reached by index only.
    EXPECT_TRUE(list.getChildObject(0).getChildObject(1).name().isEmpty());
    EXPECT_EQ(list.getChildObject(1).getChildCount(), 0);
    EXPECT_EQ(list.getChildObject(2).getChildObject(0).get(QStringLiteral("taskId")), QStringLiteral("t9"));
    // An index past the end or below zero gives an invalid object, so a loop may probe without a
    // bounds check.
    EXPECT_FALSE(list.getChildObject(3).isValid());
    EXPECT_FALSE(list.getChildObject(-1).isValid());
}

TEST(JsonReader, MissingAndMisTypedLookupsAreInvalid)
{
    HxJsonDocument doc;
    const HxJsonObject root = rootOf(doc, R"({"arr":[1],"num":5})");
    EXPECT_FALSE(root.getChildObject(QStringLiteral("nope")).isValid());
    EXPECT_FALSE(root.getChildObject(QStringLiteral("arr")).getChildObject(QStringLiteral("x")).isValid());
    EXPECT_EQ(root.getChildObject(QStringLiteral("num")).getChildCount(), 0);
    EXPECT_FALSE(root.getChildObject(QStringLiteral("num")).getChildObject(0).isValid());
    // Lookups may be chained without testing each step: a child of an invalid object is again
    // invalid, and its value is empty.
    const HxJsonObject none = root.getChildObject(QStringLiteral("nope")).getChildObject(QStringLiteral("deeper"));
    EXPECT_FALSE(none.isValid());
    EXPECT_TRUE(none.value().isEmpty());
    EXPECT_TRUE(HxJsonDocument().rootObject().get(QStringLiteral("a")).isEmpty());
}

// The child is read after its document is gone, so it must itself keep the parsed data alive.
TEST(JsonReader, ChildOutlivesItsDocument)
{
    HxJsonObject kept;
    {
        HxJsonDocument doc;
        kept = rootOf(doc, R"({"a":{"b":"c"}})").getChildObject(QStringLiteral("a"));
    }
    EXPECT_EQ(kept.get(QStringLiteral("b")), QStringLiteral("c"));
}

TEST(JsonReader, RootMayBeAnyValue)
{
    HxJsonDocument doc;
    EXPECT_TRUE(doc.loadFromData("[1,2]"));
    EXPECT_TRUE(doc.rootObject().isArray());
    // The same document is loaded again, and the new root replaces the array.
    EXPECT_TRUE(doc.loadFromData(" 42 "));
    EXPECT_EQ(doc.rootObject().value(), QStringLiteral("42"));
}

class JsonBadInput : public ::testing::TestWithParam<std::string> {};

TEST_P(JsonBadInput, IsRefused)
{
    HxJsonDocument doc;
    // A good text goes in first; without it, the check for an invalid root would pass even if a
    // refusal left the old tree in place.
    ASSERT_TRUE(doc.loadFromData(R"({"a":1})"));
    EXPECT_FALSE(doc.loadFromData(QByteArray::fromStdString(GetParam())));
    // A refused text leaves no document behind.
    EXPECT_FALSE(doc.rootObject().isValid());
}

// The explicit lengths keep the zero byte in the string: 8 is the seven characters of {"a":1} plus
// that byte. Text after a zero byte must be refused, not silently cut off. The long bracket runs
// must end in a refusal, not in exhausted stack. The 65 closed pairs tie this list to kMaxDepth,
// which has to stay below 65.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonBadInput,
    ::testing::Values(std::string(), std::string("   "), std::string("not json"), std::string("{\"a\":"),
                      std::string("{\"a\":1"), std::string("{\"a\":1} trailing"), std::string("[1,]"),
                      std::string("{'a':1}"), std::string("{\"a\":\"\xff\"}"), std::string("{\"a\":1}\0", 8),
                      std::string("{\"a\":1}\0 junk", 13), std::string("{\"a\":1}\0{", 9),
                      std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
                      std::string(50000, '{'), std::string(65, '[') + std::string(65, ']')));

TEST(JsonReader, DepthLimitIsExact)
{
    // Exactly kMaxDepth nested arrays must still be accepted; the refused side of the limit is
    // among the bad texts above.
    const int depth = HxJsonDocument::kMaxDepth;
    HxJsonDocument doc;
    std::string ok = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(doc.loadFromData(QByteArray::fromStdString(ok)));
    // Brackets inside strings are text, not nesting.
    std::string quoted = "{\"s\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
    // The escaped quote in the middle must not end the string, or the 1000 braces after it would
    // count as nesting. It reads back as one character, which gives 1000 + 1 + 1000 = 2001.
    ASSERT_TRUE(doc.loadFromData(QByteArray::fromStdString(quoted)));
    EXPECT_EQ(doc.rootObject().get(QStringLiteral("s")).size(), 2001);
}

// The last argument of setValue picks the type: 1 writes the text as a bare number, 0 as a quoted
// string.
TEST(JsonWriter, WritesTypedMembersInOrder)
{
    HxJsonRW writer;
    writer.setValue(QStringLiteral("reportType"), QStringLiteral("0"), 1);
    writer.setValue(QStringLiteral("taskId"), QStringLiteral("t1"), 0);
    writer.setValue(QStringLiteral("status"), QStringLiteral("3"), 1);
    EXPECT_EQ(writer.save(), QByteArray(R"({"reportType":0,"taskId":"t1","status":3})"));
}

TEST(JsonWriter, NumberAndTextOfTheSameDigitsDiffer)
{
    HxJsonRW writer;
    writer.setValue(QStringLiteral("n"), QStringLiteral("1"), 1);
    writer.setValue(QStringLiteral("s"), QStringLiteral("1"), 0);
    EXPECT_EQ(writer.save(), QByteArray(R"({"n":1,"s":"1"})"));
}

struct NumberCase {
    const char* text;
    const char* written;
};

class JsonWriterNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonWriterNumber, WritesNumberText)
{
    HxJsonRW writer;
    writer.setValue(QStringLiteral("v"), QString::fromUtf8(GetParam().text), 1);
    EXPECT_EQ(writer.save().toStdString(), std::string("{\"v\":") + GetParam().written + "}") << GetParam().text;
}

// Text that is not one complete JSON number is written as 0, so the output stays valid JSON and a
// value such as [1] cannot add structure. 1e999 is a well-formed number but too large for a
// double, and it also becomes 0. Large integers keep every digit, which a double could not hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonWriterNumber,
    ::testing::Values(NumberCase{"0", "0"}, NumberCase{"12345", "12345"},
                      NumberCase{"18446744073709551615", "18446744073709551615"},
                      NumberCase{"-9223372036854775808", "-9223372036854775808"},
                      NumberCase{"1.5", "1.5"}, NumberCase{"-0.25", "-0.25"}, NumberCase{"abc", "0"},
                      NumberCase{"", "0"}, NumberCase{"1.2.3", "0"}, NumberCase{"12abc", "0"},
                      NumberCase{"0x10", "0"}, NumberCase{"nan", "0"}, NumberCase{"1e999", "0"},
                      NumberCase{"-", "0"}, NumberCase{"\"5\"", "0"}, NumberCase{"[1]", "0"}));

// The new value takes over the old place and brings its own type, so "a" stays first but turns
// from a number into a string.
TEST(JsonWriter, ReplacesExistingMemberInPlace)
{
    HxJsonRW writer;
    writer.setValue(QStringLiteral("a"), QStringLiteral("1"), 1);
    writer.setValue(QStringLiteral("b"), QStringLiteral("x"), 0);
    writer.setValue(QStringLiteral("a"), QStringLiteral("two"), 0);
    EXPECT_EQ(writer.save(), QByteArray(R"({"a":"two","b":"x"})"));
}

TEST(JsonWriter, EscapesStrings)
{
    HxJsonRW writer;
    const QString hostile = QStringLiteral("a\"b\\c\nd\re\tf") + QChar(0x01) + QString::fromUtf8("\xc3\xa9");
    writer.setValue(QStringLiteral("k\"ey"), hostile, 0);
    const QByteArray text = writer.save();
    EXPECT_EQ(text, QByteArray("{\"k\\\"ey\":\"a\\\"b\\\\c\\nd\\re\\tf\\u0001\xc3\xa9\"}"));
    // The reader gives back exactly what was written.
    HxJsonDocument doc;
    ASSERT_TRUE(doc.loadFromData(text));
    EXPECT_EQ(doc.rootObject().get(QStringLiteral("k\"ey")), hostile);
}

// A writer without members saves empty bytes, not {}, so a caller can tell that there is nothing
// to send.
TEST(JsonWriter, EmptyAndFreedWritersSaveNothing)
{
    HxJsonRW writer;
    EXPECT_TRUE(writer.isEmpty());
    EXPECT_TRUE(writer.save().isEmpty());
    writer.setValue(QStringLiteral("a"), QStringLiteral("1"), 0);
    EXPECT_FALSE(writer.isEmpty());
    writer.free();
    EXPECT_TRUE(writer.isEmpty());
    EXPECT_TRUE(writer.save().isEmpty());
    // A freed writer can be used again, and the saved text must hold no trace of the member set
    // before.
    writer.setValue(QStringLiteral("b"), QStringLiteral("2"), 1);
    EXPECT_EQ(writer.save(), QByteArray(R"({"b":2})"));
}

} // namespace
