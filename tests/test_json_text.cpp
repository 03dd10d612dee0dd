#include "base/json_text.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;
using json_text::Json;
using platform::Os;

Q_DECLARE_METATYPE(platform::Os)

namespace {

QByteArray golden(const char *name)
{
    QFile file(QStringLiteral(KESTRION_TEST_SOURCE_DIR "/data/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read golden file %s", name);
    return file.readAll();
}

} // namespace

class TestJsonText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stringValue_data();
    void stringValue();
    void documentMatchesTheGoldenFile_data();
    void documentMatchesTheGoldenFile();
    void scalarDocumentIsOneLineWithoutLineEnd();
    void oneLine();
    void parseReadsAsTheLibraryReader_data();
    void parseReadsAsTheLibraryReader();
    void numberTextsWrittenBack_data();
    void numberTextsWrittenBack();
    void parseRefusesWhatIsNotJson_data();
    void parseRefusesWhatIsNotJson();
    void parseLimitsNesting();
};

void TestJsonText::stringValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << u""_s << QByteArray(R"("")");
    QTest::newRow("printable ascii stays") << u"a Z ~ {}"_s << QByteArray(R"("a Z ~ {}")");
    QTest::newRow("slash not escaped") << u"a/b"_s << QByteArray(R"("a/b")");
    QTest::newRow("quote and backslash") << u"\"\\"_s << QByteArray(R"("\"\\")");
    QTest::newRow("short control escapes") << u"\b\f\n\r\t"_s << QByteArray(R"("\b\f\n\r\t")");
    QTest::newRow("other controls") << QString(QChar(0x01)) + QChar(0x1f) << QByteArray(R"("\u0001\u001f")");
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray(R"("\u0000")");
    QTest::newRow("DEL") << QString(QChar(0x7f)) << QByteArray(R"("\u007f")");
    QTest::newRow("latin letter, lower-case hex") << u"caf\u00e9"_s << QByteArray(R"("caf\u00e9")");
    QTest::newRow("last BMP character") << QString(QChar(0xffff)) << QByteArray(R"("\uffff")");
    QTest::newRow("emoji as surrogate pair") << u"\U0001F600"_s << QByteArray(R"("\ud83d\ude00")");
    QTest::newRow("last code point") << u"\U0010FFFF"_s << QByteArray(R"("\udbff\udfff")");
}

void TestJsonText::stringValue()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const QByteArray written = QByteArray::fromStdString(json_text::string_value(text));
    QCOMPARE(written, expected);
    // The cache files go through the library's writer: both must write the same text.
    QCOMPARE(QByteArray::fromStdString(json_text::document(Json(text.toStdString()), Os::Posix)), expected);
}

void TestJsonText::documentMatchesTheGoldenFile_data()
{
    QTest::addColumn<Os>("os");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("line feed") << Os::Posix << golden("layout.lf.json");
    QTest::newRow("carriage return and line feed") << Os::Windows << golden("layout.crlf.json");
}

// The input holds every kind of value the cache files carry, members out of
// alphabetical order.
void TestJsonText::documentMatchesTheGoldenFile()
{
    QFETCH(Os, os);
    QFETCH(QByteArray, expected);
    const QByteArray written = QByteArray::fromStdString(json_text::document(json_text::parse(golden("layout.input.json").toStdString()), os));
    QCOMPARE(written, expected);
}

void TestJsonText::scalarDocumentIsOneLineWithoutLineEnd()
{
    QCOMPARE(json_text::document(Json("x\ny"), Os::Windows), std::string(R"("x\ny")"));
    QCOMPARE(json_text::document(Json(nullptr), Os::Windows), std::string("null"));
    QCOMPARE(json_text::document(Json::object(), Os::Windows), std::string("{}"));
    QCOMPARE(json_text::document(Json::array(), Os::Windows), std::string("[]"));
}

void TestJsonText::oneLine()
{
    const Json value = json_text::parse(R"({"event": "f\u00eate", "guests": [1, 2], "none": {}})");
    QCOMPARE(json_text::one_line(value), std::string(R"({"event":"f\u00eate","guests":[1,2],"none":{}})"));
}

void TestJsonText::parseReadsAsTheLibraryReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("null") << QByteArray(" null ");
    QTest::newRow("numbers") << QByteArray("[0, -1, 18446744073709551615, -9223372036854775808, 1.5, -0.0, 3e20, 1e-300, 0.1]");
    QTest::newRow("texts") << QByteArray(R"(["", "f\u00eate \ud83d\ude00", "a\nb"])");
    QTest::newRow("empty containers") << QByteArray(R"({"a": {}, "b": [], "c": [{}, []]})");
    QTest::newRow("member order as written") << QByteArray(R"({"z": 1, "a": 2, "m": {"y": true, "b": false}})");
    QTest::newRow("repeated key: first place, last value") << QByteArray(R"({"a": 1, "b": 2, "a": [3, {"x": 4}]})");
    QTest::newRow("repeated key in a nested object") << QByteArray(R"([{"k": 1, "k": {"k": 2, "k": 3}}, {"k": 4}])");
    QTest::newRow("lists of objects") << QByteArray(R"({"guests": [{"name": "A"}, {"name": "B", "x": [1, [2]]}], "n": 1})");
}

// The same value, member order included, as the JSON library's own reader
// gives, and written by both writers exactly as the library writes it.
void TestJsonText::parseReadsAsTheLibraryReader()
{
    QFETCH(QByteArray, text);
    const Json read = json_text::parse(text.toStdString());
    const Json expected = Json::parse(text.toStdString());
    QCOMPARE(read.dump(), expected.dump());
    QVERIFY(read == expected);
    QCOMPARE(json_text::one_line(read), expected.dump(-1, ' ', true));
    QCOMPARE(json_text::document(read, platform::Os::Posix), expected.dump(2, ' ', true));
}

void TestJsonText::numberTextsWrittenBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("oneLine");
    QTest::addColumn<QByteArray>("document");

    const QByteArray digits400 = "1" + QByteArray(399, '7');
    QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616, -9223372036854775809]")
                                    << QByteArray("[18446744073709551616,-9223372036854775809]")
                                    << QByteArray("[\n  18446744073709551616,\n  -9223372036854775809\n]");
    QTest::newRow("400 digits") << "{\"n\": " + digits400 + "}" << "{\"n\":" + digits400 + "}"
                                << "{\n  \"n\": " + digits400 + "\n}";
    QTest::newRow("beyond a double's range, among others")
        << QByteArray(R"(["1e400", 1e400, {"k1e400": -1E+400, "x": [2, 3e999]}, 1.5, 12])")
        << QByteArray(R"(["1e400",1e400,{"k1e400":-1E+400,"x":[2,3e999]},1.5,12])")
        << QByteArray("[\n  \"1e400\",\n  1e400,\n  {\n    \"k1e400\": -1E+400,\n    \"x\": [\n      2,\n      3e999\n    ]\n  },\n  1.5,\n  12\n]");
    QTest::newRow("too small for a double") << QByteArray("[1e-400, 0.0e-400]") << QByteArray("[1e-400,0.0]")
                                            << QByteArray("[\n  1e-400,\n  0.0\n]");
    QTest::newRow("more digits than a double holds") << QByteArray("[3.14159265358979323846, 3.25]")
                                                     << QByteArray("[3.14159265358979323846,3.25]")
                                                     << QByteArray("[\n  3.14159265358979323846,\n  3.25\n]");
    QTest::newRow("a top-level number text") << QByteArray(" 1e400 ") << QByteArray("1e400") << QByteArray("1e400");
}

// A number the reader cannot hold exactly comes back as the text it was.
void TestJsonText::numberTextsWrittenBack()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, oneLine);
    QFETCH(QByteArray, document);
    const Json read = json_text::parse(text.toStdString());
    QCOMPARE(QByteArray::fromStdString(json_text::one_line(read)), oneLine);
    QCOMPARE(QByteArray::fromStdString(json_text::document(read, platform::Os::Posix)), document);
    QVERIFY2(json_text::parse(json_text::one_line(read)) == read, "the written text reads back as another value");
}

void TestJsonText::parseRefusesWhatIsNotJson_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("html") << QByteArray("<html></html>");
    QTest::newRow("truncated") << QByteArray(R"({"events": [)");
    QTest::newRow("invalid UTF-8 in a text") << QByteArray("\"\xff\"");
    QTest::newRow("lone surrogate escape") << QByteArray(R"("\ud800")");
    QTest::newRow("beyond a double's range, then cut off") << QByteArray("[1e400, ");
    QTest::newRow("beyond a double's range, then not JSON") << QByteArray("[1e400, x]");
}

void TestJsonText::parseRefusesWhatIsNotJson()
{
    QFETCH(QByteArray, text);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(text.toStdString()));
}

void TestJsonText::parseLimitsNesting()
{
    const auto nested = [](int levels) {
        return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    };
    QCOMPARE(json_text::parse(nested(json_text::MAX_DEPTH)).dump(), nested(json_text::MAX_DEPTH));
    QCOMPARE(json_text::parse("{\"a\":" + nested(json_text::MAX_DEPTH - 1) + "}").size(), size_t(1));
    try {
        json_text::parse(nested(json_text::MAX_DEPTH + 1));
        QFAIL("an answer nested too deep was read");
    } catch (const std::runtime_error &error) {
        QCOMPARE(std::string(error.what()), std::string("JSON nested deeper than 512 levels"));
    }
    // Far beyond the limit: refused, not a stack overflow.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(nested(1'000'000)));
}

QTEST_APPLESS_MAIN(TestJsonText)
#include "test_json_text.moc"
