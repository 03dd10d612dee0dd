#include "base/log_lines.h"
#include "base/worker_log.h"
#include "support/file_contents.h"
#include "support/peak_memory.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <cctype>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Records what the worker log says it changed.
constexpr qint64 MiB = qint64(1) << 20;

struct ChangeRecorder : worker_log::TextWatcher {
    std::vector<worker_log::TextChange> changes;
    void workerLogChanged(const worker_log::TextChange &change) override { changes.push_back(change); }
};

std::vector<qint64> starts(QByteArrayView bytes)
{
    const std::optional<log_lines::LineIndex> index = log_lines::LineIndex::of(bytes);
    return index ? index->all_starts(bytes) : std::vector<qint64>{-1};
}

// The worker log in a temporary folder, read tick by tick.
struct TickedLog {
    QTemporaryDir dir;
    QString path = dir.filePath(u"worker.log"_s);
    worker_log::WorkerLogText last_log_text;
    ChangeRecorder recorder;

    TickedLog()
    {
        if (!dir.isValid())
            qFatal("no temporary folder");
        last_log_text.watch(&recorder);
    }

    bool tick(const QByteArray &bytes)
    {
        test_support::write_file(path, bytes);
        return last_log_text.refresh(path);
    }
};

} // namespace

class TestWorkerLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decoding_data();
    void decoding();
    void pieces_data();
    void pieces();
    void piecesAcrossMarks();
    void everyPlaceInABlock_data();
    void everyPlaceInABlock();
    void longLineEndsInEveryPlaceOfABlock();
    void tickAfterTickEqualsAWholeRead_data();
    void tickAfterTickEqualsAWholeRead();
    void sameTextWithOtherLineEndsKeepsTheShownBytes();
    void clearingEmptiesAndTellsTheWatcher();
    void aLongLogIsReadWhileItIsChecked_data();
    void aLongLogIsReadWhileItIsChecked();
    void unshownLogIsNotReadAgainUntilItChanges();
    void theRoomASwapLeftGoesBackAfterTheNextTick();
};

void TestWorkerLog::decoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");

    const QString twoLines = u"first\nsecond\n"_s;
    QTest::newRow("LF") << "first\nsecond\n"_ba << true << twoLines;
    QTest::newRow("CR LF equals LF") << "first\r\nsecond\r\n"_ba << true << twoLines;
    QTest::newRow("lone CR equals LF") << "first\rsecond\r"_ba << true << twoLines;
    QTest::newRow("mixed line ends") << "a\r\nb\rc\nd"_ba << true << u"a\nb\nc\nd"_s;
    QTest::newRow("CR CR LF is two line ends") << "a\r\r\nb"_ba << true << u"a\n\nb"_s;
    QTest::newRow("LF CR is two line ends") << "a\n\rb"_ba << true << u"a\n\nb"_s;
    QTest::newRow("empty file") << QByteArray() << true << QString();
    QTest::newRow("BOM stays") << "\xEF\xBB\xBFstart\r\n"_ba << true << QChar(0xFEFF) + u"start\n"_s;
    QTest::newRow("BOM only") << "\xEF\xBB\xBF"_ba << true << QString(QChar(0xFEFF));
    QTest::newRow("two, three and four bytes")
        << "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"_ba << true << u"caf\u00E9 \u20AC \U0001F600"_s;
    QTest::newRow("highest code point") << "\xF4\x8F\xBF\xBF"_ba << true << u"\U0010FFFF"_s;
    QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << true << QStringView(u"a\0b", 3).toString();
    // Past the 16 bytes the reader checks at once.
    QTest::newRow("long ASCII run, then four bytes")
        << QByteArray(40, 'x') + "\xF0\x9F\x98\x80" << true << QString(40, u'x') + u"\U0001F600"_s;

    QTest::newRow("overlong NUL") << "a\xC0\x80"_ba << false << QString();
    QTest::newRow("overlong two bytes") << "\xC1\xBF"_ba << false << QString();
    QTest::newRow("overlong three bytes") << "\xE0\x9F\xBF"_ba << false << QString();
    QTest::newRow("overlong four bytes") << "\xF0\x8F\xBF\xBF"_ba << false << QString();
    QTest::newRow("high surrogate") << "\xED\xA0\x80"_ba << false << QString();
    QTest::newRow("low surrogate") << "\xED\xBF\xBF"_ba << false << QString();
    QTest::newRow("beyond U+10FFFF") << "\xF4\x90\x80\x80"_ba << false << QString();
    QTest::newRow("lead byte F5") << "\xF5\x80\x80\x80"_ba << false << QString();
    QTest::newRow("byte FF") << "ok\xFF"_ba << false << QString();
    QTest::newRow("five-byte form") << "\xF8\x88\x80\x80\x80"_ba << false << QString();
    QTest::newRow("stray continuation byte") << "line\x80\n"_ba << false << QString();
    QTest::newRow("continuation missing mid-text") << "caf\xC3" "e\n"_ba << false << QString();
    QTest::newRow("cut off after two of four") << "line\n\xF0\x9F"_ba << false << QString();
    QTest::newRow("cut off after three of four") << "line\n\xF0\x9F\x98"_ba << false << QString();
    QTest::newRow("cut off after one of two") << "line\n\xC3"_ba << false << QString();
    QTest::newRow("cut off before CR LF") << "line\xE2\x82\r\n"_ba << false << QString();
    QTest::newRow("invalid after a long ASCII run") << QByteArray(40, 'x') + "\xFF" << false << QString();
}

void TestWorkerLog::decoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QString, text);

    TickedLog log;
    test_support::write_file(log.path, bytes);
    const std::optional<QString> read = worker_log::read_worker_log(log.path);
    QCOMPARE(read.has_value(), valid);
    if (valid)
        QCOMPARE(*read, text);
    QVERIFY2(log_lines::LineIndex::of(bytes).has_value() == valid, "the index judges the bytes otherwise");
    // An empty log equals the empty text the launcher starts with.
    QCOMPARE(log.last_log_text.refresh(log.path), valid && !text.isEmpty());
    QCOMPARE(log.last_log_text.text(), valid ? text : QString());
}

void TestWorkerLog::pieces_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::vector<qint64>>("starts");

    const qint64 limit = log_lines::PIECE_BYTES;
    const QByteArray x(limit, 'x');
    QTest::newRow("empty") << QByteArray() << std::vector<qint64>{};
    QTest::newRow("one line") << "abc"_ba << std::vector<qint64>{0};
    QTest::newRow("LF") << "a\nb"_ba << std::vector<qint64>{0, 2};
    QTest::newRow("ends in a line end") << "a\n"_ba << std::vector<qint64>{0, 2};
    QTest::newRow("CR LF") << "a\r\nb"_ba << std::vector<qint64>{0, 3};
    QTest::newRow("lone CR") << "a\rb"_ba << std::vector<qint64>{0, 2};
    QTest::newRow("CR CR LF") << "a\r\r\nb"_ba << std::vector<qint64>{0, 2, 4};
    QTest::newRow("LF CR") << "a\n\rb"_ba << std::vector<qint64>{0, 2, 3};
    QTest::newRow("a line at the limit") << x << std::vector<qint64>{0};
    QTest::newRow("a line at the limit, then its end") << x + "\r\n" << std::vector<qint64>{0, limit + 2};
    QTest::newRow("one byte beyond") << x + "y" << std::vector<qint64>{0, limit};
    QTest::newRow("one byte beyond, then its end") << x + "y\n" << std::vector<qint64>{0, limit, limit + 2};
    QTest::newRow("three pieces") << QByteArray(3 * limit, 'x') << std::vector<qint64>{0, limit, 2 * limit};
    QTest::newRow("after a space in the second half")
        << QByteArray(700, 'x') + ' ' + QByteArray(700, 'x') << std::vector<qint64>{0, 701};
    QTest::newRow("a space in the first half is passed by")
        << QByteArray(100, 'x') + ' ' + QByteArray(1000, 'x') << std::vector<qint64>{0, limit};
    QTest::newRow("never inside a character")
        << QByteArray(limit - 1, 'x') + "\xC3\xA9" + "x" << std::vector<qint64>{0, limit - 1};
    QTest::newRow("never before a mark that belongs to the character before")
        << QByteArray(limit - 1, 'x') + "e\xCC\x81xxxx" << std::vector<qint64>{0, limit - 1};
    QTest::newRow("a line of marks only is cut at a character all the same")
        << QByteArray("e") + QByteArray("\xCC\x81").repeated(600) << std::vector<qint64>{0, limit - 1};
}

void TestWorkerLog::pieces()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::vector<qint64>, starts);

    QCOMPARE(::starts(bytes), starts);
}

// A text of several marks whose lines each end where a mark falls, in a
// different way: a CR LF split by it, a character split by it, a long line
// past it.
QByteArray textAcrossMarks()
{
    const qint64 mark = log_lines::MARK_BYTES;
    QByteArray text;
    // Short lines up to just before offset, then one that ends there with ending.
    const auto lineUpTo = [&text](qint64 offset, const QByteArray &ending) {
        for (int i = 0; text.size() + 200 < offset; ++i)
            text += "line " + QByteArray::number(i) + " J\xC3\xBCrgen \xF0\x9F\x98\x80\r\n";
        text += QByteArray(offset - text.size() - 1, 'x') + ending;
    };
    lineUpTo(mark, "\r\n");
    lineUpTo(2 * mark + 1, "\xC3\xA9\n");
    text += QByteArray(2000, 'y') + " " + QByteArray(1500, 'z') + "e\xCC\x81" + QByteArray(900, 'w') + "\r";
    lineUpTo(3 * mark, "\r");
    lineUpTo(4 * mark + 700, "\n");
    // A character cut by a mark.
    text += QByteArray(5 * mark - text.size() - 1, 'v') + "\xE6\xBC\xA2 end";
    return text;
}

void TestWorkerLog::piecesAcrossMarks()
{
    // The pieces of a line depend on the line alone.
    const QByteArray text = textAcrossMarks();
    std::vector<qint64> expected;
    for (qint64 lineStart = 0; lineStart < text.size();) {
        qint64 lineEnd = lineStart;
        while (lineEnd < text.size() && text[lineEnd] != '\n' && text[lineEnd] != '\r')
            ++lineEnd;
        const qint64 next = lineEnd == text.size() ? lineEnd
            : lineEnd + (text.mid(lineEnd, 2) == "\r\n" ? 2 : 1);
        for (const qint64 start : starts(text.sliced(lineStart, lineEnd - lineStart)))
            expected.push_back(lineStart + start);
        if (lineEnd < text.size() && next == text.size())
            expected.push_back(next);
        lineStart = next;
    }
    const std::optional<log_lines::LineIndex> index = log_lines::LineIndex::of(text);
    QVERIFY(index);
    QCOMPARE(index->all_starts(text), expected);
    QCOMPARE(index->count(), qsizetype(expected.size()));

    // Each place finds its piece, and counts the units before it.
    const QString decoded = *worker_log::decode_worker_log(text);
    for (qsizetype piece = 0; piece < qsizetype(expected.size()); piece += 7) {
        const qint64 start = expected[size_t(piece)];
        QCOMPARE(index->piece_at(text, start), piece);
        if (start > 0)
            QCOMPARE(index->piece_at(text, start - 1), piece - 1);
        const qint64 units = decoded.size() - worker_log::decode_worker_log(text.sliced(start))->size();
        QCOMPARE(index->units_before(text, start), units);
        QCOMPARE(index->offset_of_units(text, units), start);
    }
    // Every character's start near each mark and the end maps to its units and back.
    for (qint64 mark = 0; mark <= text.size() / log_lines::MARK_BYTES + 1; ++mark) {
        for (qint64 offset = mark * log_lines::MARK_BYTES - 8; offset <= mark * log_lines::MARK_BYTES + 8; ++offset) {
            const bool inCharacter = offset > 0 && offset < text.size() && (text[offset] & 0xC0) == 0x80;
            const bool inLineEnd = offset > 0 && offset < text.size() && text.mid(offset - 1, 2) == "\r\n";
            if (offset < 0 || offset > text.size() || inCharacter || inLineEnd)
                continue;
            const qint64 units = index->units_before(text, offset);
            QVERIFY2(index->offset_of_units(text, units) == offset, qPrintable(u"at byte %1"_s.arg(offset)));
        }
    }
    QCOMPARE(index->offset_of_units(text, decoded.size()), text.size());
}

void TestWorkerLog::everyPlaceInABlock_data()
{
    QTest::addColumn<QByteArray>("fragment");
    QTest::addColumn<QByteArray>("filler");

    // The reader takes up to 64 bytes at once; a fragment at every place
    // from before one such block to past the next meets each of its edges.
    const QList<std::pair<const char *, QByteArray>> fragments{
        {"two bytes", "caf\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF"},
        {"last before the surrogates", "\xED\x9F\xBF"},
        {"first after the surrogates", "\xEE\x80\x80"},
        {"byte-order mark", "\xEF\xBB\xBF"},
        {"CR LF", "\r\n"},
        {"lone CR", "a\rb"},
        {"CR CR LF", "\r\r\n"},
        {"LF CR", "\n\r"},
        {"overlong two bytes", "\xC1\xBF"},
        {"overlong NUL", "\xC0\x80"},
        {"overlong three bytes", "\xE0\x9F\xBF"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80"},
        {"byte FF", "\xFF"},
        {"stray continuation byte", "\x80"},
        {"two continuations after a lead of two", "\xC3\xA9\xA9"},
        {"continuation missing", "caf\xC3" "e"},
        {"cut off before CR LF", "\xE2\x82\r\n"},
        {"three of four, then ASCII", "\xF0\x9F\x98x"},
    };
    for (const auto &[name, fragment] : fragments) {
        QTest::addRow("%s among ASCII", name) << fragment << "a"_ba;
        QTest::addRow("%s among two-byte characters", name) << fragment << "\xC3\xA9"_ba;
        QTest::addRow("%s among CR LF lines", name) << fragment << "ab\r\n"_ba;
    }
}

// The line starts of a text whose lines are all shorter than a piece.
std::vector<qint64> lineStarts(const QByteArray &text)
{
    std::vector<qint64> starts;
    if (!text.isEmpty())
        starts.push_back(0);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            starts.push_back(i + 1);
    }
    return starts;
}

void TestWorkerLog::everyPlaceInABlock()
{
    QFETCH(QByteArray, fragment);
    QFETCH(QByteArray, filler);

    for (qsizetype place = 0; place <= 140; ++place) {
        // Whole fillers up to place, then ASCII to reach it.
        QByteArray text = filler.repeated(place / filler.size());
        text += QByteArray(place - text.size(), 'a') + fragment;
        text += filler.repeated((300 - text.size()) / filler.size());
        const QByteArray at = "with the fragment at byte " + QByteArray::number(place);
        const bool valid = worker_log::decode_worker_log(text).has_value();
        const std::optional<log_lines::LineIndex> index = log_lines::LineIndex::of(text);
        QVERIFY2(index.has_value() == valid, at.constData());
        if (valid)
            QVERIFY2(index->all_starts(text) == lineStarts(text), at.constData());
    }
}

void TestWorkerLog::longLineEndsInEveryPlaceOfABlock()
{
    // A line cut into pieces whose end falls in every place of a block.
    const qint64 limit = log_lines::PIECE_BYTES;
    for (const QByteArray &ending : {"\n"_ba, "\r\n"_ba, "\r"_ba, "\r\r\n"_ba}) {
        for (const qint64 length : {limit - 1, limit, limit + 1, limit + 3, limit + 4, limit + 5}) {
            for (qsizetype place = 0; place < 70; ++place) {
                const QByteArray before = QByteArray(place, 'a') + '\n';
                const QByteArray text = before + QByteArray(length, 'x') + ending + "end";
                // A line without a space is cut where its limit falls.
                std::vector<qint64> expected = lineStarts(text);
                if (length > limit)
                    expected.insert(expected.begin() + 2, before.size() + limit);
                QVERIFY2(starts(text) == expected,
                         qPrintable(u"a line of %1 bytes after %2 bytes"_s.arg(length).arg(place)));
            }
        }
    }
}

void TestWorkerLog::tickAfterTickEqualsAWholeRead_data()
{
    QTest::addColumn<QList<QByteArray>>("ticks");

    QTest::newRow("CR, then LF at the next tick") << QList<QByteArray>{"one\r", "one\r\ntwo\r", "one\r\ntwo\r\n"};
    QTest::newRow("CR, then more text") << QList<QByteArray>{"one\r", "one\rtwo"};
    QTest::newRow("CR LF after LF-only text") << QList<QByteArray>{"one\n", "one\n\r\n", "one\n\r\n\n"};
    QTest::newRow("character split at the old end")
        << QList<QByteArray>{"caf", "caf\xC3", "caf\xC3\xA9\n\xF0\x9F\x98", "caf\xC3\xA9\n\xF0\x9F\x98\x80"};
    QTest::newRow("invalid tail, then mended") << QList<QByteArray>{"ok\n", "ok\n\xFF", "ok\nfine\n"};
    QTest::newRow("byte-order mark at the start of a tail")
        << QList<QByteArray>{"\xEF\xBB\xBF", "\xEF\xBB\xBF" "a\n", "\xEF\xBB\xBF" "a\n\xEF\xBB\xBF"};
    QTest::newRow("shrinks") << QList<QByteArray>{"first\nsecond\n", "first\n", "first\nthird\n"};
    QTest::newRow("shrinks to the same text") << QList<QByteArray>{"line\r\n", "line\r", "line\r\nmore"};
    QTest::newRow("replaced by one of the same length") << QList<QByteArray>{"abc\ndef\n", "abc\nxyz\n", "uvw\nxyz\n"};
    QTest::newRow("line ends rewritten, same text") << QList<QByteArray>{"a\r\nb\r\n", "a\nb\n", "a\nb\nc"};
    QTest::newRow("emptied") << QList<QByteArray>{"a\n", QByteArray(), "b\n"};

    const QByteArray x(3000, 'x');
    QTest::newRow("a line grows past a piece's limit")
        << QList<QByteArray>{x.first(1000), x.first(1030), x.first(1027) + "\xC3\xA9", x + "\r\n"};
    QTest::newRow("changed inside a long line") << QList<QByteArray>{x, x.first(1500) + "y" + x.first(1499)};
    QTest::newRow("a long line cut short") << QList<QByteArray>{x + "\nend", x.first(1026)};
    // Every length from before a piece's limit to past the next one, in a
    // line of CR LF ends, marks and four-byte characters.
    QByteArray mixed;
    while (mixed.size() < 2200)
        mixed += "ab e\xCC\x81 \xF0\x9F\x98\x80\r\n" + QByteArray(61, 'y');
    QList<QByteArray> byteByByte;
    for (qsizetype size = 990; size <= mixed.size(); ++size)
        byteByByte.append(mixed.first(size));
    QTest::newRow("one byte a tick") << byteByByte;

    const QByteArray marked = textAcrossMarks();
    QList<QByteArray> uneven;
    for (qsizetype size = 1; size < marked.size(); size = size * 3 / 2 + 977)
        uneven.append(marked.first(size));
    uneven.append(marked);
    QTest::newRow("grows across marks in uneven steps") << uneven;
    QByteArray changedLate = marked;
    changedLate[changedLate.size() - 900] = 'Q';
    QByteArray changedEarly = marked;
    changedEarly[5] = 'Q';
    QTest::newRow("changed after the last mark, then before the first")
        << QList<QByteArray>{marked, changedLate, changedEarly};
    QTest::newRow("cut back across marks") << QList<QByteArray>{marked, marked.first(40'000), marked};
    QTest::newRow("a mark's CR gets its LF") << QList<QByteArray>{marked.first(3 * log_lines::MARK_BYTES),
                                                                   marked.first(3 * log_lines::MARK_BYTES) + "\nmore"};
}

void TestWorkerLog::tickAfterTickEqualsAWholeRead()
{
    QFETCH(QList<QByteArray>, ticks);

    TickedLog log;
    QString shown;
    QByteArray shownBytes;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        const std::vector<qint64> startsBefore = log.last_log_text.pieces().all_starts(log.last_log_text.bytes());
        const size_t changesBefore = log.recorder.changes.size();
        const bool changed = log.tick(ticks[i]);
        const std::optional<QString> whole = worker_log::read_worker_log(log.path);
        const QByteArray at = u"at tick %1"_s.arg(i).toUtf8();
        QVERIFY2(changed == (whole && *whole != shown), at.constData());
        QVERIFY2(log.recorder.changes.size() == changesBefore + (changed ? 1 : 0), at.constData());
        if (changed) {
            // What the change says stayed did stay.
            const worker_log::TextChange &change = log.recorder.changes.back();
            const std::vector<qint64> &startsNow = log.last_log_text.pieces().all_starts(log.last_log_text.bytes());
            QVERIFY2(std::equal(startsNow.begin(), startsNow.begin() + change.first_piece, startsBefore.begin(),
                                startsBefore.begin() + change.first_piece),
                     at.constData());
            QVERIFY2(ticks[i].first(change.same_bytes) == shownBytes.first(change.same_bytes), at.constData());
            QVERIFY2(change.grown == (shownBytes.size() == change.same_bytes), at.constData());
            shown = *whole;
            shownBytes = ticks[i];
        }
        QVERIFY2(log.last_log_text.text() == shown, at.constData());
        QVERIFY2(log.last_log_text.pieces().all_starts(log.last_log_text.bytes()) == starts(log.last_log_text.bytes()), at.constData());
    }
}

void TestWorkerLog::sameTextWithOtherLineEndsKeepsTheShownBytes()
{
    // The view holds places in the bytes it shows; a rewrite that changes no
    // text leaves them as they are.
    TickedLog log;
    QVERIFY(log.tick("a\r\nb\r\n"));
    QVERIFY(!log.tick("a\nb\n"));
    QCOMPARE(log.last_log_text.bytes().toByteArray(), "a\r\nb\r\n"_ba);
    QCOMPARE(log.last_log_text.text(), u"a\nb\n"_s);
    QVERIFY(log.tick("a\nb\nc"));
    QCOMPARE(log.last_log_text.text(), u"a\nb\nc"_s);
}

void TestWorkerLog::clearingEmptiesAndTellsTheWatcher()
{
    TickedLog log;
    QVERIFY(log.tick("line\n"));
    log.last_log_text.clear();
    QVERIFY(log.last_log_text.isEmpty());
    QCOMPARE(log.last_log_text.pieces().count(), 0);
    QCOMPARE(log.recorder.changes.size(), size_t(2));
    QCOMPARE(log.recorder.changes.back().first_piece, 0);
    // The same file shows again, as after a start whose delete failed.
    QVERIFY(log.last_log_text.refresh(log.path));
    QCOMPARE(log.last_log_text.text(), u"line\n"_s);
}

void TestWorkerLog::aLongLogIsReadWhileItIsChecked_data()
{
    QTest::addColumn<bool>("replaced");
    // Written over, the log is compared as it is read; replaced by another
    // file, it is read whole while it is compared.
    QTest::newRow("written over") << false;
    QTest::newRow("replaced by another file") << true;
}

void TestWorkerLog::aLongLogIsReadWhileItIsChecked()
{
    QFETCH(bool, replaced);

    // Several MiB to read are read on a second thread while the first checks
    // them: a first read, a fault found while the reading goes on, one found
    // at the end, a mended log and a grown one all show what a whole read shows.
    QByteArray text;
    for (int i = 0; text.size() < (qint64(10) << 20); ++i)
        text += QByteArray::number(i) + " matched IMG_4711.jpg: guest J\xC3\xBCrgen \xF0\x9F\x98\x80 score 0.87\r\n";
    TickedLog log;
    const auto tick = [&](const QByteArray &bytes) {
        if (!replaced)
            return log.tick(bytes);
        QSaveFile file(log.path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            qFatal("cannot replace the log");
        return log.last_log_text.refresh(log.path);
    };
    const auto shows = [&](const QByteArray &bytes) {
        return log.last_log_text.bytes() == bytes && log.last_log_text.text() == *worker_log::decode_worker_log(bytes)
            && log.last_log_text.pieces().all_starts(log.last_log_text.bytes()) == starts(bytes);
    };
    const QByteArray first = text.first(qint64(5) << 20);
    QVERIFY(tick(first));
    QVERIFY(shows(first));
    for (const qint64 fault : {qint64(1) << 20, first.size() - 3}) {
        // Changed near the start, so that the rest is read anew.
        QByteArray broken = first;
        broken[20] = 'Q';
        broken[fault] = '\xFF';
        QVERIFY(!tick(broken));
        QVERIFY2(shows(first), qPrintable(u"after a fault at byte %1"_s.arg(fault)));
    }
    QByteArray changed = first;
    changed[20] = 'Q';
    QVERIFY(tick(changed));
    QVERIFY(shows(changed));
    QVERIFY(!tick(changed));
    // A change in the fourth MiB, where the comparison has read ahead past it.
    changed[(qint64(3) << 20) + 5] = 'R';
    QVERIFY(tick(changed));
    QVERIFY(shows(changed));
    // Changes at the edges of the pieces the file is read in.
    for (const qint64 place : {MiB - 1, MiB, 4 * MiB + 3, changed.size() - 2}) {
        qint64 letter = place;
        while (!std::isalnum(static_cast<unsigned char>(changed[letter])))
            ++letter;
        changed[letter] = changed[letter] == 'Z' ? 'Y' : 'Z';
        QVERIFY(tick(changed));
        QVERIFY2(shows(changed), qPrintable(u"after a change at byte %1"_s.arg(letter)));
    }
    // Cut in the middle of a piece, the rest the same.
    const QByteArray cut = changed.first(3 * MiB + 17);
    QVERIFY(tick(cut));
    QVERIFY(shows(cut));
    QVERIFY(tick(changed));
    QVERIFY(shows(changed));
    changed += text.sliced(first.size());
    QVERIFY(tick(changed));
    QVERIFY(log.recorder.changes.back().grown);
    QVERIFY(shows(changed));
    // Shorter again, where the room of a longer one may be read into.
    QVERIFY(tick(first));
    QVERIFY(shows(first));
}

// The most memory this process has held since the last call, in MiB.
double peakSinceLastCall()
{
    const double peak = test_support::peak_resident_mib();
    test_support::reset_peak_memory();
    return peak;
}

void TestWorkerLog::unshownLogIsNotReadAgainUntilItChanges()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the peak memory from /proc");
#endif
    // A sparse log of 256 MB of NUL bytes whose last byte is no UTF-8: its read
    // holds the file, a skipped one holds nothing.
    TickedLog log;
    QVERIFY(log.tick("start\n"));
    QFile file(log.path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(qint64(256) << 20));
    QVERIFY(file.seek(file.size()) && file.write("\xFF", 1) == 1);
    file.close();
    peakSinceLastCall();
    QVERIFY(!log.last_log_text.refresh(log.path));
    const double read = peakSinceLastCall();
    QVERIFY(!log.last_log_text.refresh(log.path));
    const double skipped = peakSinceLastCall();
    QVERIFY2(read > 200 && skipped < read - 200,
             qPrintable(u"read held %1 MiB, the tick after it %2 MiB"_s.arg(read).arg(skipped)));

    // Grown, still no UTF-8: read again.
    QVERIFY(file.open(QIODevice::Append) && file.write("\xFF", 1) == 1);
    file.close();
    QVERIFY(!log.last_log_text.refresh(log.path));
    QVERIFY2(peakSinceLastCall() > 200, "a changed file was not read again");
    QCOMPARE(log.last_log_text.text(), u"start\n"_s);

    // Mended: shown.
    QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(file.size() - 2));
    file.close();
    QVERIFY(log.last_log_text.refresh(log.path));
    QCOMPARE(log.last_log_text.bytes().size(), qint64(256) << 20);
}

void TestWorkerLog::theRoomASwapLeftGoesBackAfterTheNextTick()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the memory held from /proc");
#endif
    // A rotation replaces a 64 MB log by another: for a tick the process
    // holds both, then only the one shown, in no more room than it needs.
    TickedLog log;
    const auto replace_with = [&](char letter, qint64 size) {
        QSaveFile file(log.path);
        const QByteArray line = QByteArray(99, letter) + '\n';
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot replace the log");
        for (qint64 written = 0; written < size; written += line.size()) {
            if (file.write(line) != line.size())
                qFatal("cannot write the log");
        }
        if (!file.commit())
            qFatal("cannot replace the log");
        return log.last_log_text.refresh(log.path);
    };
    QVERIFY(replace_with('a', 64 * MiB));
    const double one_log = test_support::resident_mib();
    QVERIFY(replace_with('b', 64 * MiB));
    QVERIFY(!log.last_log_text.refresh(log.path));
    const double after_one = test_support::resident_mib();
    QVERIFY2(after_one < one_log + 16,
             qPrintable(u"%1 MiB held after the rotation, %2 MiB before"_s.arg(after_one).arg(one_log)));
    // Rotated twice, to a shorter log the second time: it is read into
    // the first's room.
    QVERIFY(replace_with('c', 64 * MiB));
    QVERIFY(replace_with('d', 8 * MiB));
    QVERIFY(!log.last_log_text.refresh(log.path));
    QCOMPARE(log.last_log_text.bytes().first(3), "ddd");
    const double after_short = test_support::resident_mib();
    QVERIFY2(after_short < one_log - 40,
             qPrintable(u"%1 MiB held for the short log, %2 MiB for a long one"_s.arg(after_short).arg(one_log)));
    // Read into a longer log's room cut down to a small one's, a log that
    // then grows keeps growing in that room.
    QVERIFY(replace_with('e', 8 * MiB));
    QVERIFY(replace_with('f', MiB / 2));
    test_support::append_to_file(log.path, (QByteArray(99, 'g') + '\n').repeated(20'000));
    QVERIFY(log.last_log_text.refresh(log.path));
    QCOMPARE(log.last_log_text.bytes().size(), QFile(log.path).size());
    QCOMPARE(log.last_log_text.bytes().last(3), "gg\n");
}

QTEST_MAIN(TestWorkerLog)
#include "test_worker_log.moc"
