/*
 * Checks a JSON reader and its writers from three sides: fixed expected texts, golden files, and
 * the JSON library's own parse and dump. Most checks are table-driven: a slot ending in _data
 * fills rows, and the slot of the same name without that suffix runs once per row and fetches the
 * columns by name. Text usually goes in through parse and comes back out through one_line or
 * document, so a failure can lie in either half. Later tables also feed the same values to the
 * status reader and to parse with a Selection, to hold these readers to one rule. The tests share
 * no state, so their order does not matter.
 */
#include "base/json_text.h"
#include "base/status_file.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;
using json_text::Json;
using json_text::Selection;
using platform::Os;

// addColumn and QFETCH pass cells through Qt's meta-type system, so a type used as a column has to
// be declared there.
Q_DECLARE_METATYPE(platform::Os)
Q_DECLARE_METATYPE(json_text::Selection)

namespace {

// Builds the shortest text of a given depth: nested(2) is "[[]]". It holds no spaces, so a compact
// dump of the parsed value must equal it. The count must not be negative, since the cast would
// turn it into a huge size.
std::string nested(int levels)
{
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// Returns the file's raw bytes. It is opened without the Text flag, so a CRLF in a golden file
// reaches the comparison unchanged on every platform.
QByteArray golden(const char *name)
{
    // The directory macro must expand to a string literal, because it is joined to "/data/" at
    // compile time.
    QFile file(QStringLiteral(KESTRION_TEST_SOURCE_DIR "/data/") + QString::fromLatin1(name));
    // qFatal ends the whole run rather than one row. This helper returns a value and is called
    // while tables are being filled, so a missing file cannot pass as an empty expectation.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read golden file %s", name);
    return file.readAll();
}

} // namespace

// Qt Test finds the tests through the private slots and pairs each with its _data slot by name, so
// renaming one of a pair means renaming the other.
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
    void oneRuleForEveryReader_data();
    void oneRuleForEveryReader();
    void selectionKeepsWhatItNames_data();
    void selectionKeepsWhatItNames();
    void selectionRefusesWhatItCannotKeep_data();
    void selectionRefusesWhatItCannotKeep();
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
    // A string of length one that holds NUL, unlike the empty row above; a writer that stopped at
    // NUL would give two bare quotes.
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray(R"("\u0000")");
    // JSON allows DEL unescaped, yet the writers are expected to escape it, so the printable range
    // that stays as it is ends at the tilde.
    QTest::newRow("DEL") << QString(QChar(0x7f)) << QByteArray(R"("\u007f")");
    QTest::newRow("latin letter, lower-case hex") << u"caf\u00e9"_s << QByteArray(R"("caf\u00e9")");
    QTest::newRow("last BMP character") << QString(QChar(0xffff)) << QByteArray(R"("\uffff")");
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give d83d; its
    // lower ten, 0x200, added to 0xDC00 give de00.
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
    // The system is an argument, not the host's own, so both line ends are tested wherever the
    // suite runs.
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
    // Windows is chosen because a stray line end would be most visible there. The raw string
    // expects a backslash and an n: the line feed inside the text stays an escape and is not
    // turned into CRLF.
    QCOMPARE(json_text::document(Json("x\ny"), Os::Windows), std::string(R"("x\ny")"));
    QCOMPARE(json_text::document(Json(nullptr), Os::Windows), std::string("null"));
    QCOMPARE(json_text::document(Json::object(), Os::Windows), std::string("{}"));
    QCOMPARE(json_text::document(Json::array(), Os::Windows), std::string("[]"));
}

void TestJsonText::oneLine()
{
    // The escape is decoded on reading and must be written again on output, while the spaces after
    // colons and commas disappear.
    const Json value = json_text::parse(R"({"event": "f\u00eate", "guests": [1, 2], "none": {}})");
    QCOMPARE(json_text::one_line(value), std::string(R"({"event":"f\u00eate","guests":[1,2],"none":{}})"));
}

void TestJsonText::parseReadsAsTheLibraryReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("null") << QByteArray(" null ");
    // Includes both ends of the 64-bit range, 2^64 - 1 and -2^63. One step beyond them the
    // library's reader would fall back to a double, so those numbers are tested in
    // numberTextsWrittenBack instead.
    QTest::newRow("numbers") << QByteArray("[0, -1, 18446744073709551615, -9223372036854775808, 1.5, -0.0, 3e20, 1e-300, 0.1]");
    QTest::newRow("texts") << QByteArray(R"(["", "f\u00eate \ud83d\ude00", "a\nb"])");
    QTest::newRow("empty containers") << QByteArray(R"({"a": {}, "b": [], "c": [{}, []]})");
    QTest::newRow("member order as written") << QByteArray(R"({"z": 1, "a": 2, "m": {"y": true, "b": false}})");
    // The second "a" replaces the value but keeps the position, giving {"a":[3,{"x":4}],"b":2}.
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
    // Comparing the dumps catches differences that == between values can miss, such as 1 against
    // 1.0.
    QCOMPARE(read.dump(), expected.dump());
    QVERIFY(read == expected);
    // An indent of -1 asks the library for one line, and the final true makes it escape everything
    // outside ASCII. The document comparison below uses Posix because the library's indented dump
    // breaks lines with a bare line feed.
    QCOMPARE(json_text::one_line(read), expected.dump(-1, ' ', true));
    QCOMPARE(json_text::document(read, platform::Os::Posix), expected.dump(2, ' ', true));
}

void TestJsonText::numberTextsWrittenBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("oneLine");
    QTest::addColumn<QByteArray>("document");

    // Starts with 1 because a leading zero would not be JSON. With 400 digits the number is far
    // above a double's maximum of about 1.8e308.
    const QByteArray digits400 = "1" + QByteArray(399, '7');
    QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616, -9223372036854775809]")
                                    << QByteArray("[18446744073709551616,-9223372036854775809]")
                                    << QByteArray("[\n  18446744073709551616,\n  -9223372036854775809\n]");
    QTest::newRow("400 digits") << "{\"n\": " + digits400 + "}" << "{\"n\":" + digits400 + "}"
                                << "{\n  \"n\": " + digits400 + "\n}";
    // The text "1e400" and the key "k1e400" must stay strings beside real numbers of the same
    // spelling. The capital E and the plus sign in -1E+400 must also survive.
    QTest::newRow("beyond a double's range, among others")
        << QByteArray(R"(["1e400", 1e400, {"k1e400": -1E+400, "x": [2, 3e999]}, 1.5, 12])")
        << QByteArray(R"(["1e400",1e400,{"k1e400":-1E+400,"x":[2,3e999]},1.5,12])")
        << QByteArray("[\n  \"1e400\",\n  1e400,\n  {\n    \"k1e400\": -1E+400,\n    \"x\": [\n      2,\n      3e999\n    ]\n  },\n  1.5,\n  12\n]");
    // 0.0e-400 really is zero, so it may be written as 0.0. 1e-400 would only round to zero, so
    // its text has to be kept.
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
    // A second pass must give an equal value, so a number kept as text has to be recognised again
    // in the output and not come back as a string.
    QVERIFY2(json_text::parse(json_text::one_line(read)) == read, "the written text reads back as another value");
}

void TestJsonText::parseRefusesWhatIsNotJson_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("html") << QByteArray("<html></html>");
    QTest::newRow("truncated") << QByteArray(R"({"events": [)");
    // Not a raw string: this is the single byte 0xFF, which never occurs in UTF-8. The next row,
    // by contrast, is plain ASCII holding an escape for half a surrogate pair.
    QTest::newRow("invalid UTF-8 in a text") << QByteArray("\"\xff\"");
    QTest::newRow("lone surrogate escape") << QByteArray(R"("\ud800")");
    // Here and in the next row a number that needs special handling comes before the error, so
    // that handling must not hide the broken rest of the text.
    QTest::newRow("beyond a double's range, then cut off") << QByteArray("[1e400, ");
    QTest::newRow("beyond a double's range, then not JSON") << QByteArray("[1e400, x]");
    // The JSON library alone would stop at the NUL and take what came before.
    QTest::newRow("NUL after the value") << QByteArray("{\"a\": 1}\0", 9);
    // The explicit length counts 14 characters of JSON, the NUL and 13 more. Without it the array
    // would end at the NUL and the row would hold valid JSON.
    QTest::newRow("NUL, then anything") << QByteArray("{\"events\": []}\0 not JSON {{{", 28);
    QTest::newRow("NUL alone") << QByteArray(1, '\0');
}

void TestJsonText::parseRefusesWhatIsNotJson()
{
    QFETCH(QByteArray, text);
    // The library's parse_error derives from std::exception but not from std::runtime_error, so
    // letting it through unchanged would fail this check.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(text.toStdString()));
}

void TestJsonText::parseLimitsNesting()
{
    // Exactly at the limit is still allowed. An object counts as a level too, so the next check
    // puts MAX_DEPTH - 1 lists inside one object.
    QCOMPARE(json_text::parse(nested(json_text::MAX_DEPTH)).dump(), nested(json_text::MAX_DEPTH));
    QCOMPARE(json_text::parse("{\"a\":" + nested(json_text::MAX_DEPTH - 1) + "}").size(), size_t(1));
    // Written out instead of using the exception macro because the message is compared as well,
    // and it spells out the limit: changing MAX_DEPTH means changing this text.
    try {
        json_text::parse(nested(json_text::MAX_DEPTH + 1));
        QFAIL("an answer nested too deep was read");
    } catch (const std::runtime_error &error) {
        QCOMPARE(std::string(error.what()), std::string("JSON nested deeper than 512 levels"));
    }
    // Far beyond the limit: refused, not a stack overflow.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(nested(1'000'000)));
}

// The columns can disagree on purpose. A lone surrogate has an empty kept and a true json: refused
// in a value that is kept, accepted in a member that is read past.
void TestJsonText::oneRuleForEveryReader_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("kept");    // an answer's copy, on one line; empty: refused where kept
    QTest::addColumn<QString>("counter");    // what a counter of this value shows; empty: unreadable
    QTest::addColumn<bool>("json");          // read past in a member nobody uses

    const QByteArray digits400 = "1" + QByteArray(399, '7');
    QTest::newRow("integer") << "12"_ba << "12"_ba << u"12"_s << true;
    // Without a fraction the sign of zero is dropped, while -0.0 in the next row keeps it and is
    // no longer readable as a counter.
    QTest::newRow("negative zero") << "-0"_ba << "0"_ba << u"0"_s << true;
    QTest::newRow("fractional negative zero") << "-0.0"_ba << "-0.0"_ba << QString() << true;
    QTest::newRow("largest unsigned 64-bit") << "18446744073709551615"_ba << "18446744073709551615"_ba
                                             << u"18446744073709551615"_s << true;
    QTest::newRow("one beyond 64 bits") << "-9223372036854775809"_ba << "-9223372036854775809"_ba
                                        << u"-9223372036854775809"_s << true;
    QTest::newRow("400 digits, beyond a double") << digits400 << digits400 << QString::fromLatin1(digits400) << true;
    QTest::newRow("negative, 400 digits") << "-" + digits400 << "-" + digits400 << u"-"_s + QString::fromLatin1(digits400) << true;
    QTest::newRow("1e400") << "1e400"_ba << "1e400"_ba << QString() << true;
    QTest::newRow("-1E+400") << "-1E+400"_ba << "-1E+400"_ba << QString() << true;
    QTest::newRow("0.5e999") << "0.5e999"_ba << "0.5e999"_ba << QString() << true;
    QTest::newRow("below the smallest double") << "1e-400"_ba << "1e-400"_ba << QString() << true;
    QTest::newRow("more digits than a double keeps") << "3.14159265358979323846"_ba << "3.14159265358979323846"_ba
                                                     << QString() << true;
    QTest::newRow("fraction") << "1.5"_ba << "1.5"_ba << QString() << true;
    // A counter goes by the spelling, not the value: 5.0 is whole, but its point makes it
    // unreadable.
    QTest::newRow("whole number with a point") << "5.0"_ba << "5.0"_ba << QString() << true;
    // This row and the next four are not JSON numbers at all, so they are refused even in a member
    // nobody uses.
    QTest::newRow("leading zero") << "012"_ba << QByteArray() << QString() << false;
    QTest::newRow("1e400, then a point") << "1e400.5"_ba << QByteArray() << QString() << false;
    QTest::newRow("1e400 after a stray minus") << "--1e400"_ba << QByteArray() << QString() << false;
    QTest::newRow("400 digits after a leading zero") << "0" + digits400 << QByteArray() << QString() << false;
    QTest::newRow("minus alone") << "-"_ba << QByteArray() << QString() << false;

    QTest::newRow("surrogate pair") << R"("\ud83d\ude00")"_ba << R"("\ud83d\ude00")"_ba << QString() << true;
    QTest::newRow("lone high surrogate") << R"("a\ud800")"_ba << QByteArray() << QString() << true;
    QTest::newRow("lone low surrogate, upper-case hex") << R"("\uDC00b")"_ba << QByteArray() << QString() << true;
    QTest::newRow("high surrogate before a letter") << R"("\ud800\u0041")"_ba << QByteArray() << QString() << true;
    // A valid pair follows, but the first high surrogate still has no partner of its own; pairing
    // must go from left to right.
    QTest::newRow("high surrogate before a pair") << R"("\ud800\ud83d\ude00")"_ba << QByteArray() << QString() << true;
    QTest::newRow("lone surrogate in a key") << R"({"\ud800": 1})"_ba << QByteArray() << QString() << true;
    QTest::newRow("lone surrogate after an escaped backslash") << R"("\\ud800")"_ba << R"("\\ud800")"_ba << QString() << true;
    QTest::newRow("escaped NUL") << R"("a\u0000b")"_ba << R"("a\u0000b")"_ba << QString() << true;
    QTest::newRow("raw NUL in a text") << QByteArray("\"a\0b\"", 5) << QByteArray() << QString() << false;
    QTest::newRow("invalid UTF-8") << "\"\xff\""_ba << QByteArray() << QString() << false;
    QTest::newRow("raw tab in a text") << "\"a\tb\""_ba << QByteArray() << QString() << false;

    // Well formed but far over the depth limit: refused where kept, yet it must be read past
    // without running out of stack. The next row never closes its brackets, so it is refused in
    // both places.
    QTest::newRow("a million levels") << QByteArray::fromStdString(nested(1'000'000)) << QByteArray() << QString() << true;
    QTest::newRow("a million levels, cut off") << QByteArray(1'000'000, '[') << QByteArray() << QString() << false;
}

// A value means the same to every reader: what an answer keeps, what a
// counter shows, and whether a member that nobody uses may hold it.
void TestJsonText::oneRuleForEveryReader()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, kept);
    QFETCH(QString, counter);
    QFETCH(bool, json);

    // The list makes the value an element, so "12" is read as [12] and the kept text is compared
    // with the same brackets around it.
    const std::string list = ("[" + value + "]").toStdString();
    if (kept.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(list));
    } else {
        QCOMPARE(QByteArray::fromStdString(json_text::one_line(json_text::parse(list))), "[" + kept + "]");
    }

    const std::optional<status_file::CounterTexts> shown = status_file::parse_status("{\"processed\": " + value + "}");
    // An empty counter column stands for no result, so the optional must be filled exactly when
    // the column is not empty. The guard below avoids reading an optional that has no value.
    QCOMPARE(shown.has_value(), !counter.isEmpty());
    if (shown)
        QCOMPARE(shown->processed, u"Processed Photos: "_s + counter);

    const std::string answer = ("{\"x\": " + value + ", \"events\": [1]}").toStdString();
    // The empty braces are a default Selection, which keeps the member whole. Member x is not
    // named, so it must vanish from the result but still be valid JSON.
    const Selection events = Selection::members({{"events", {}}});
    if (json) {
        QCOMPARE(json_text::one_line(json_text::parse(answer, events)), std::string(R"({"events":[1]})"));
    } else {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(answer, events));
    }
    // The same question for the status reader: a bad value beside "processed" must spoil the whole
    // status, and a merely unusable one must not.
    const std::optional<status_file::CounterTexts> besides = status_file::parse_status("{\"x\": " + value + ", \"processed\": 1}");
    QCOMPARE(besides.has_value(), json);
}

void TestJsonText::selectionKeepsWhatItNames_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Selection>("kept");
    QTest::addColumn<QByteArray>("oneLine");

    // Keeps member a with everything below it and drops its siblings.
    const Selection a = Selection::members({{"a", {}}});
    QTest::newRow("whole") << R"({"b": [1, {"c": 2}], "a": 3})"_ba << Selection() << R"({"b":[1,{"c":2}],"a":3})"_ba;
    QTest::newRow("one member") << R"({"b": [1, {"c": 2}], "a": {"x": [1]}, "c": 4})"_ba << a << R"({"a":{"x":[1]}})"_ba;
    QTest::newRow("repeated: first place, last value") << R"({"a": 1, "b": 2, "a": [3]})"_ba << a << R"({"a":[3]})"_ba;
    QTest::newRow("named member absent") << R"({"b": 1})"_ba << a << "{}"_ba;
    // A member selection applies to objects only. Meeting a list, it neither filters nor looks
    // inside, so b survives in the element.
    QTest::newRow("members of a list: kept whole") << R"([{"a": 1, "b": 2}])"_ba << a << R"([{"a":1,"b":2}])"_ba;
    QTest::newRow("members of a number") << "7"_ba << a << "7"_ba;
    // The selection is applied to each element separately: the first loses p, the number 5 passes
    // through unchanged, and the last has no n and becomes an empty object.
    QTest::newRow("each element of a list")
        << R"({"g": [{"n": "A", "p": [1]}, 5, {"p": 2}], "h": 1})"_ba
        << Selection::members({{"g", Selection::elements(Selection::members({{"n", {}}}))}})
        << R"({"g":[{"n":"A"},5,{}]})"_ba;
    QTest::newRow("elements of an object: kept whole") << R"({"x": {"y": 1}})"_ba
                                                       << Selection::members({{"x", Selection::elements(a)}})
                                                       << R"({"x":{"y":1}})"_ba;
    QTest::newRow("numbers beyond a double read past, then kept")
        << R"({"b": [1e400, -1e400, 2], "a": [1e400, 18446744073709551616]})"_ba << a
        << R"({"a":[1e400,18446744073709551616]})"_ba;
    // The 100,000 levels in b must not count against the limit, nor leave the depth count raised
    // for a, which reaches exactly MAX_DEPTH with its enclosing object.
    QTest::newRow("deep member read past, then one kept at the limit")
        << QByteArray::fromStdString("{\"b\": " + nested(100'000) + ", \"a\": " + nested(json_text::MAX_DEPTH - 1) + "}")
        << a << QByteArray::fromStdString("{\"a\":" + nested(json_text::MAX_DEPTH - 1) + "}");
}

void TestJsonText::selectionKeepsWhatItNames()
{
    QFETCH(QByteArray, text);
    QFETCH(Selection, kept);
    QFETCH(QByteArray, oneLine);
    QCOMPARE(QByteArray::fromStdString(json_text::one_line(json_text::parse(text.toStdString(), kept))), oneLine);
}

void TestJsonText::selectionRefusesWhatItCannotKeep_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Selection>("kept");

    const Selection a = Selection::members({{"a", {}}});
    // The enclosing object adds one level to the MAX_DEPTH lists, so the kept part is one over the
    // limit.
    QTest::newRow("kept member one level too deep")
        << QByteArray::fromStdString("{\"a\": " + nested(json_text::MAX_DEPTH) + "}") << a;
    // The deep element is a list, so the member selection for n does not trim it; it is kept whole
    // and its full depth counts.
    QTest::newRow("kept element too deep")
        << QByteArray::fromStdString("{\"a\": [1, " + nested(json_text::MAX_DEPTH) + "]}")
        << Selection::members({{"a", Selection::elements(Selection::members({{"n", {}}}))}});
    // The lone surrogates in b and c are allowed because those members are read past. Having met
    // them must not stop the check for the one in a.
    QTest::newRow("lone surrogate in a kept member, after two in one read past")
        << R"({"b": "\ud800 \udbff", "c": {"\udc00": 0}, "a": ["x", "y\udc00"]})"_ba << a;
    QTest::newRow("lone surrogate in a key of a kept member") << R"({"a": {"\ud800": 1}})"_ba << a;
}

void TestJsonText::selectionRefusesWhatItCannotKeep()
{
    QFETCH(QByteArray, text);
    QFETCH(Selection, kept);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_text::parse(text.toStdString(), kept));
}

// Runs the tests without creating a QCoreApplication, so a test added here cannot rely on an event
// loop. The include below brings in the moc output that a Q_OBJECT class defined in a source file
// needs.
QTEST_APPLESS_MAIN(TestJsonText)
#include "test_json_text.moc"
