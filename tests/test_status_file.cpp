// The status file as the counter labels show it: what its bytes mean, and
// which files are not read at all.

#include "base/status_file.h"
#include "support/file_contents.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_LINUX
#include "support/address_space.h"
#endif

using namespace Qt::StringLiterals;
using status_file::MAX_STATUS_FILE_BYTES;

// QTest pairs the slots by name: a slot ending in _data() fills a table, then the slot without
// that ending runs once for each row and fetches the cells by column name. A renamed column has to
// change in both.
class TestStatusFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void status_data();
    void status();
    void sizeLimit_data();
    void sizeLimit();
    void hugeOrEndlessFilesAreNotRead_data();
    void hugeOrEndlessFilesAreNotRead();
};

// The expected counters are texts, not integers, because several rows go beyond 64 bits and the
// label must still show each digit.
void TestStatusFile::status_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("processed");
    QTest::addColumn<QString>("matches");
    QTest::addColumn<QString>("guests");

    QTest::newRow("all three") << R"({"processed": 5, "matches": 2, "guests": 9})"_ba << true
                               << u"5"_s << u"2"_s << u"9"_s;
    QTest::newRow("only processed") << R"({"processed": 12})"_ba << true << u"12"_s << u"0"_s << u"0"_s;
    QTest::newRow("empty object") << "{}"_ba << true << u"0"_s << u"0"_s << u"0"_s;
    QTest::newRow("other members of any kind ignored")
        << R"({"state": "running", "rate": 1.5, "ok": true, "list": [1], "guests": 3})"_ba << true
        << u"0"_s << u"0"_s << u"3"_s;
    // Only top-level members are counters. At the top level, the text "x" under "processed" would
    // refuse the whole file, as the "counter as text" row shows.
    QTest::newRow("nested counters ignored") << R"({"detail": {"processed": "x", "matches": 7}})"_ba
                                             << true << u"0"_s << u"0"_s << u"0"_s;
    QTest::newRow("CR LF layout") << "{\r\n  \"matches\": 40,\r\n  \"guests\": 7\r\n}\r\n"_ba << true
                                  << u"0"_s << u"40"_s << u"7"_s;
    QTest::newRow("negative") << R"({"matches": -3})"_ba << true << u"0"_s << u"-3"_s << u"0"_s;
    // The sign is dropped for zero alone; -3 in the row above keeps it.
    QTest::newRow("negative zero") << R"({"matches": -0})"_ba << true << u"0"_s << u"0"_s << u"0"_s;
    QTest::newRow("largest unsigned 64-bit") << R"({"processed": 18446744073709551615})"_ba << true
                                             << u"18446744073709551615"_s << u"0"_s << u"0"_s;
    // 2 to the power of 64, one more than the row above: the label keeps all 20 digits instead of
    // wrapping to 0 or stopping at the largest integer.
    QTest::newRow("one beyond 64 bits") << R"({"processed": 18446744073709551616})"_ba << true
                                        << u"18446744073709551616"_s << u"0"_s << u"0"_s;
    QTest::newRow("smallest signed 64-bit") << R"({"guests": -9223372036854775808})"_ba << true
                                            << u"0"_s << u"0"_s << u"-9223372036854775808"_s;
    QTest::newRow("below signed 64 bits") << R"({"guests": -9223372036854775809})"_ba << true
                                          << u"0"_s << u"0"_s << u"-9223372036854775809"_s;
    QTest::newRow("40 digits") << R"({"matches": 1234567890123456789012345678901234567890})"_ba << true
                               << u"0"_s << u"1234567890123456789012345678901234567890"_s << u"0"_s;
    // The later member wins, and the wrong type of the earlier one does not refuse the file.
    QTest::newRow("last of a repeated member") << R"({"processed": "x", "processed": 4})"_ba << true
                                               << u"4"_s << u"0"_s << u"0"_s;

    // Fills the cells that status() does not compare when a file is refused.
    const QString none;
    QTest::newRow("empty file") << QByteArray() << false << none << none << none;
    QTest::newRow("cut JSON") << R"({"processed": 5, "matc)"_ba << false << none << none << none;
    QTest::newRow("JSON array") << R"([{"processed": 5}])"_ba << false << none << none << none;
    QTest::newRow("bare number") << "12"_ba << false << none << none << none;
    QTest::newRow("BOM") << "\xEF\xBB\xBF{\"processed\": 5}"_ba << false << none << none << none;
    QTest::newRow("trailing text") << R"({"processed": 5} x)"_ba << false << none << none << none;
    // The explicit length is needed because a plain literal would end at the NUL: 17 bytes of JSON
    // and the NUL make 18.
    QTest::newRow("NUL after the object") << QByteArray("{\"processed\": 10}\0", 18) << false << none << none << none;
    // In a raw string the escapes reach the file as written. A lone surrogate is tolerated in the
    // name or value of a member that is no counter.
    QTest::newRow("lone surrogate escapes in other members")
        << R"({"note": "\ud800", "\udc00": [1], "processed": 4})"_ba << true << u"4"_s << u"0"_s << u"0"_s;
    QTest::newRow("counter as a text with a lone surrogate") << R"({"processed": "\ud800"})"_ba << false << none << none
                                                             << none;
    // 0xC3 opens a two-byte sequence, but a quotation mark follows. Unlike a lone surrogate
    // escape, this refuses the file even outside the counters.
    QTest::newRow("invalid UTF-8 in a text")
        << "{\"note\": \"caf\xC3\", \"processed\": 5}"_ba << false << none << none << none;
    QTest::newRow("counter as text") << R"({"processed": 5, "matches": "2"})"_ba << false << none << none << none;
    QTest::newRow("counter as fraction") << R"({"processed": 5.5})"_ba << false << none << none << none;
    // The written form decides, not the value: 5.0 is whole and 1e3 is 1000, yet both are refused.
    QTest::newRow("whole number with a point") << R"({"processed": 5.0})"_ba << false << none << none << none;
    QTest::newRow("exponent form") << R"({"processed": 1e3})"_ba << false << none << none << none;
    QTest::newRow("counter true") << R"({"guests": true})"_ba << false << none << none << none;
    QTest::newRow("counter null") << R"({"guests": null})"_ba << false << none << none << none;
    QTest::newRow("counter array") << R"({"guests": [3]})"_ba << false << none << none << none;
    QTest::newRow("counter object") << R"({"guests": {"n": 3}})"_ba << false << none << none << none;
    // 1 followed by 399 zeros, far above the largest double of about 1.8e308, so the digits cannot
    // have passed through a floating-point number.
    const QByteArray digits400 = "1" + QByteArray(399, '0');
    QTest::newRow("400 digits") << "{\"processed\": " + digits400 + "}" << true << QString::fromLatin1(digits400)
                                << u"0"_s << u"0"_s;
    QTest::newRow("400 digits, negative, beside others")
        << "{\"guests\": 2, \"matches\": -" + digits400 + ", \"note\": \"-" + digits400 + "\"}" << true << u"0"_s
        << u"-"_s + QString::fromLatin1(digits400) << u"2"_s;
    // Numbers that overflow or underflow a double do no harm in other members; the two counter
    // rows after this one show the same forms refused.
    QTest::newRow("huge numbers in other members")
        << R"({"rate": 1e400, "low": -1e400, "tiny": 1e-400, "big": 0.5e999, "processed": 8})"_ba << true << u"8"_s
        << u"0"_s << u"0"_s;
    QTest::newRow("counter 1e400") << R"({"processed": 1e400})"_ba << false << none << none << none;
    QTest::newRow("counter 1e-400") << R"({"processed": 1e-400})"_ba << false << none << none << none;
    QTest::newRow("counter of 400 digits with a fraction")
        << "{\"processed\": " + digits400 + ".5}" << false << none << none << none;
    // JSON allows no leading zero, so this is refused as malformed text and not for its length.
    QTest::newRow("400 digits with a leading zero") << "{\"processed\": 0" + digits400 + "}" << false << none << none
                                                     << none;
}

void TestStatusFile::status()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QFETCH(QString, processed);
    QFETCH(QString, matches);
    QFETCH(QString, guests);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"ai_status.json"_s);
    test_support::write_fixture(path, bytes);
    const std::optional<status_file::CounterTexts> counters = status_file::read_status(path);
    // Compared before the counters are read: QCOMPARE leaves the function on a mismatch, so the
    // optional is never dereferenced while empty.
    QCOMPARE(counters.has_value(), accepted);
    if (accepted) {
        QCOMPARE(counters->processed, u"Processed Photos: "_s + processed);
        QCOMPARE(counters->matches, u"Matches Found: "_s + matches);
        QCOMPARE(counters->guests, u"Guests Loaded: "_s + guests);
    }
}

void TestStatusFile::sizeLimit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("processed"); // empty: the file is not read

    const QByteArray counter = R"({"processed": 5})"_ba;
    // Spaces after the object are valid JSON, so only the file's length changes between the rows.
    // The size must be at least the 16 bytes of the counter object.
    const auto padded = [&](qsizetype size) { return counter + QByteArray(size - counter.size(), ' '); };
    QTest::newRow("one byte below the limit") << padded(MAX_STATUS_FILE_BYTES - 1) << u"5"_s;
    QTest::newRow("at the limit") << padded(MAX_STATUS_FILE_BYTES) << u"5"_s;
    QTest::newRow("one byte beyond the limit") << padded(MAX_STATUS_FILE_BYTES + 1) << QString();
    // sizeof also counts the closing NUL, which the + 1 gives back: the frame has 15 characters,
    // sizeof gives 16, so the digits number the limit minus 15 and the file is exactly as long as
    // the limit.
    const QByteArray longest(MAX_STATUS_FILE_BYTES - qsizetype(sizeof R"({"processed": })") + 1, '7');
    QTest::newRow("a counter that fills the limit") << "{\"processed\": " + longest + "}" << QString::fromLatin1(longest);
    QTest::newRow("a counter one digit longer") << "{\"processed\": " + longest + "7}" << QString();
    QTest::newRow("a counter of 60 million digits") << "{\"processed\": " + QByteArray(60'000'000, '7') + "}" << QString();
}

void TestStatusFile::sizeLimit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, processed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"ai_status.json"_s);
    test_support::write_fixture(path, bytes);
    const std::optional<status_file::CounterTexts> counters = status_file::read_status(path);
    // An empty expected text means that the file must be refused, so the table needs no column for
    // acceptance.
    QCOMPARE(counters.has_value(), !processed.isEmpty());
    if (counters)
        QCOMPARE(counters->processed, u"Processed Photos: "_s + processed);
}

void TestStatusFile::hugeOrEndlessFilesAreNotRead_data()
{
    QTest::addColumn<QString>("linkTarget"); // empty: a sparse file of 6 GiB
    QTest::newRow("sparse file of 6 GiB") << QString();
#ifdef Q_OS_LINUX
    // A "regular file" whose reads never end.
    QTest::newRow("link to /proc/self/pagemap") << u"/proc/self/pagemap"_s;
#endif
}

// Read whole, either would take gigabytes; under a cap on the address space
// such a read fails for real.
void TestStatusFile::hugeOrEndlessFilesAreNotRead()
{
    QFETCH(QString, linkTarget);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"ai_status.json"_s);
    if (linkTarget.isEmpty()) {
        test_support::write_fixture(path, R"({"processed": 5})");
        QFile sparse(path);
        // Growing the file leaves a hole that takes hardly any disk space. The cast comes before
        // the shift because 6 << 30 is 6,442,450,944, too much for a 32-bit int.
        QVERIFY(sparse.resize(qint64(6) << 30));
    } else {
        QVERIFY(QFile::link(linkTarget, path));
    }
#ifdef Q_OS_LINUX
    // Declared outside the if so that the cap still exists during the read at the end; a cap local
    // to the block would be destroyed before it.
    std::optional<test_support::AddressSpaceCap> cap;
    if (test_support::ADDRESS_SPACE_CAN_BE_CAPPED) {
        // 64 << 20 is 67,108,864 bytes, about a hundredth of the sparse file's length.
        cap.emplace(64 << 20);
        QVERIFY(cap->isSet());
    }
#endif
    QVERIFY2(!status_file::read_status(path), "a file far beyond the limit gave counters");
}

// Makes a main() without an application object, so read_status() has to work without one.
QTEST_APPLESS_MAIN(TestStatusFile)
#include "test_status_file.moc"
