// Times refresh ticks of the activity log (the worker log's read, then the
// repaint it causes) next to their floor in the same run: reading the file in
// 1 MiB pieces into a reused buffer aligned to 64 bytes and counting its line
// ends. Each log runs in a child process of its own, so that the peak memory it
// reports (since the log was written) belongs to it alone. A series of ticks
// that read into fresh memory starts with a round that is not counted: on a
// virtual machine whose host backs the guest's memory only once it is first
// touched, that first use costs several times what it costs after, and on a
// desktop.
//
// Usage: bench_refresh [LOG ...]   (default: all of them)
//   lines:MB      MB of 100-byte lines: the first tick, unchanged, grown by
//                 100 lines, changed in the middle
//   line:MILLION  one line of that many million characters without a space,
//                 next to the same length with a space every 80 characters
//   empty:MB      MB of empty lines, "\n" only and "\r" only
//   short:MB      MB of 2-byte lines
//   growing       50 MB more every second, for 20 seconds
//   swapped       two 20 MB logs swapped every second, 20 times

#include "base/aligned_buffer.h"
#include "base/worker_log.h"
#include "gui/activity_log.h"
#include "support/file_contents.h"
#include "support/peak_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// A Windows worker's log line of 100 bytes: CR LF, and a name beyond ASCII.
QByteArray log_line(qint64 number)
{
    return QByteArray::number(number).rightJustified(8, '0')
        + " 2026-12-18 11:24:59 matched IMG_4711.jpg: 2 faces, guest J\xC3\xBCrgen M\xC3\xBCller score 0.87  \r\n";
}

double resident_at_reset = 0;

// The peak resident memory starts again from what is resident now.
void reset_peak()
{
    test_support::reset_peak_memory();
    resident_at_reset = test_support::resident_mib();
}

// The most memory held since the reset beyond what was held then: what the
// log costs, without the program and Qt.
double peak_since_reset()
{
    return test_support::peak_resident_mib() - resident_at_reset;
}

void overwrite_byte(const QString &path, qint64 offset, char byte)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || file.write(&byte, 1) != 1)
        qFatal("cannot write %s", qPrintable(path));
}

// Writes size bytes made of repeats of unit, piece by piece, so that building
// the log leaves no trace in the peak memory.
void write_repeated(const QString &path, const QByteArray &unit, qint64 size)
{
    const QByteArray piece = unit.repeated(std::max<qsizetype>(1, MiB / unit.size()));
    qint64 written = 0;
    while (written + piece.size() <= size) {
        test_support::append_to_file(path, piece);
        written += piece.size();
    }
    test_support::append_to_file(path, unit.repeated((size - written) / unit.size()));
}

double elapsed_ms(const std::function<void()> &timed)
{
    QElapsedTimer clock;
    clock.start();
    timed();
    return double(clock.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The ticks and floors of rounds of a series, each round giving its tick and
// its floor; with warm_up, one round more runs first and is not counted.
struct Rounds {
    std::vector<double> ticks;
    std::vector<double> floors;

    double tick() const { return median(ticks); }
    double floor() const { return median(floors); }
};

Rounds run_rounds(int count, bool warm_up, const std::function<std::pair<double, double>()> &round)
{
    Rounds rounds;
    for (int i = warm_up ? -1 : 0; i < count; ++i) {
        const auto [tick_ms, floor_ms] = round();
        if (i >= 0) {
            rounds.ticks.push_back(tick_ms);
            rounds.floors.push_back(floor_ms);
        }
    }
    return rounds;
}

// Counts the LF and CR bytes: sixteen at a time, each lane of a counter adding
// the bytes of its column that matched.
qint64 count_line_ends(const char *bytes, qint64 size)
{
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    qint64 count = 0;
    qint64 i = 0;
    while (size - i >= 16) {
        __m128i lanes = _mm_setzero_si128();
        // A lane holds at most 255 before it is added up.
        for (int round = 0; round < 255 && size - i >= 16; ++round, i += 16) {
            const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes + i));
            lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    return count + std::count_if(bytes + i, bytes + size, [](char c) { return c == '\n' || c == '\r'; });
}

// The floor of a tick: the file read in 1 MiB pieces into a buffer aligned to
// 64 bytes that every read reuses, its line ends counted while each piece is
// fresh in the cache.
class Floor
{
public:
    qint64 line_ends = 0;

    // The memory the reused buffer holds, which the tick does not: as much
    // as the largest file read.
    double held_mib() const { return double(largest) / double(MiB); }

    double measure(const QString &path)
    {
        return elapsed_ms([&] {
            const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                qFatal("cannot open %s", qPrintable(path));
            line_ends = 0;
            qint64 size = 0;
            for (;;) {
                buffer.grow_to(size + MiB);
                const ssize_t got = ::read(descriptor, buffer.data() + size, size_t(MiB));
                if (got <= 0)
                    break;
                line_ends += count_line_ends(buffer.data() + size, got);
                size += got;
            }
            ::close(descriptor);
            largest = std::max(largest, size);
        });
    }

private:
    aligned_buffer::AlignedBuffer buffer;
    qint64 largest = 0;
};

// The window's refresh with its activity log at the window's size, and the
// repaint that follows it.
struct Ticker {
    worker_log::WorkerLogText last_log_text;
    ActivityLog view{last_log_text};

    Ticker()
    {
        view.resize(456, 300);
        view.show();
        QCoreApplication::processEvents();
    }

    double tick(const QString &path, bool expect_change)
    {
        bool changed = false;
        const double ms = elapsed_ms([&] {
            changed = last_log_text.refresh(path);
            QCoreApplication::processEvents();
        });
        if (changed != expect_change)
            qFatal("a tick %s", changed ? "changed what it should not" : "missed a change");
        return ms;
    }
};

void header()
{
    std::printf("| log                  | tick                           |      ms |  floor ms | ratio | goal  |"
                " peak MiB | memory goal MiB |\n"
                "|----------------------|--------------------------------|---------|-----------|-------|-------|"
                "----------|-----------------|\n");
    std::fflush(stdout);
}

// A goal of 0 is none: the floor is only shown.
void row(const QByteArray &log, const char *tick, double ms, double floor_ms, double goal,
         std::optional<double> peak = std::nullopt, std::optional<double> memory_goal = std::nullopt)
{
    const double ratio = ms / floor_ms;
    std::printf("| %-20s | %-30s | %7.1f | %9.1f | %5.2f |", log.constData(), tick, ms, floor_ms, ratio);
    if (goal > 0)
        std::printf(" %s%4.1f |", ratio <= goal ? " " : "!", goal);
    else
        std::printf("       |");
    if (peak)
        std::printf(" %8.0f | %13.0f %s |\n", *peak, *memory_goal, *peak <= *memory_goal ? " " : "!");
    else
        std::printf("          |                 |\n");
    std::fflush(stdout);
}

struct LogFile {
    QTemporaryDir dir;
    QString path = dir.filePath(u"worker.log"_s);

    LogFile()
    {
        if (!dir.isValid())
            qFatal("no temporary folder");
    }
};

int bench_lines(int megabytes)
{
    LogFile log;
    const qint64 lines = megabytes * MiB / log_line(0).size();
    {
        QByteArray piece;
        for (qint64 i = 0; i < lines; ++i) {
            piece += log_line(i);
            if (piece.size() >= MiB) {
                test_support::append_to_file(log.path, piece);
                piece.clear();
            }
        }
        test_support::append_to_file(log.path, piece);
    }
    const qint64 middle = lines / 2 * log_line(0).size();
    const QByteArray name = QByteArray::number(megabytes) + " MB, 100-byte lines";
    const int repeats = megabytes >= 200 ? 3 : 7;
    // Each tick alternates with its floor, so that both meet the same machine;
    // the floor's buffer is in place before the peak memory is watched.
    Floor floor;
    floor.measure(log.path);

    reset_peak();
    std::unique_ptr<Ticker> ticker;
    const Rounds first = run_rounds(repeats, true, [&] {
        const double floor_ms = floor.measure(log.path);
        ticker.reset();
        ticker = std::make_unique<Ticker>();
        return std::pair{ticker->tick(log.path, true), floor_ms};
    });
    const double file_mib = double(megabytes);
    row(name, "first tick, empty view", first.tick(), first.floor(), 2, peak_since_reset(), 2.5 * file_mib);

    const Rounds unchanged = run_rounds(repeats, false, [&] {
        const double ms = ticker->tick(log.path, false);
        return std::pair{ms, floor.measure(log.path)};
    });
    row(name, "unchanged", unchanged.tick(), unchanged.floor(), 1.2);

    qint64 next = lines;
    const Rounds grown = run_rounds(repeats, false, [&] {
        QByteArray more;
        for (int k = 0; k < 100; ++k)
            more += log_line(next++);
        test_support::append_to_file(log.path, more);
        const double ms = ticker->tick(log.path, true);
        return std::pair{ms, floor.measure(log.path)};
    });
    row(name, "grown by 100 lines", grown.tick(), grown.floor(), 1.2);

    char byte = '1';
    const Rounds changed = run_rounds(repeats, true, [&] {
        byte = byte == '1' ? '2' : '1';
        overwrite_byte(log.path, middle, byte);
        const double ms = ticker->tick(log.path, true);
        return std::pair{ms, floor.measure(log.path)};
    });
    row(name, "changed in the middle", changed.tick(), changed.floor(), 2, peak_since_reset(), 2.5 * file_mib);
    return 0;
}

int bench_one_line(int millions)
{
    const qint64 units = qint64(millions) * 1'000'000;
    const QByteArray name = QByteArray::number(millions) + " M characters";
    std::optional<double> spaced;
    for (const bool with_spaces : {true, false}) {
        LogFile log;
        write_repeated(log.path, with_spaces ? QByteArray(79, 'x') + ' ' : QByteArray(80, 'x'), units);
        Floor floor;
        const Rounds first = run_rounds(3, true, [&] {
            const double floor_ms = floor.measure(log.path);
            Ticker ticker;
            return std::pair{ticker.tick(log.path, true), floor_ms};
        });
        if (with_spaces) {
            spaced = first.tick();
            row(name, "first tick, a space every 80", *spaced, first.floor(), 0);
        } else {
            // Its floor is the same length with spaces.
            row(name, "first tick, one line, no space", first.tick(), *spaced, 2);
        }
    }
    return 0;
}

int bench_many_lines(const QByteArray &unit, int megabytes, const QByteArray &name)
{
    LogFile log;
    const qint64 size = megabytes * MiB;
    write_repeated(log.path, unit, size);
    const qint64 lines = size / unit.size() + 1;
    Floor floor;
    floor.measure(log.path);
    reset_peak();
    std::unique_ptr<Ticker> ticker;
    const Rounds first = run_rounds(3, true, [&] {
        const double floor_ms = floor.measure(log.path);
        ticker.reset();
        ticker = std::make_unique<Ticker>();
        return std::pair{ticker->tick(log.path, true), floor_ms};
    });
    if (ticker->view.verticalScrollBar()->value() != ticker->view.verticalScrollBar()->maximum())
        qFatal("the end of %s does not show", name.constData());
    const double goal = 2.5 * double(megabytes) + 16.0 * double(lines) / double(MiB);
    row(name, "first tick, empty view", first.tick(), first.floor(), 2, peak_since_reset(), goal);
    return 0;
}

// The tick that took the longest next to the floor of what it read.
struct WorstTick {
    double ms = 0;
    double floor_ms = 1;

    void add(double tick_ms, double tick_floor_ms)
    {
        if (tick_ms / tick_floor_ms > ms / floor_ms) {
            ms = tick_ms;
            floor_ms = tick_floor_ms;
        }
    }
};

int bench_growing()
{
    LogFile log;
    Ticker ticker;
    Floor floor;
    WorstTick worst;
    qint64 next = 0;
    reset_peak();
    for (int second = 0; second < 20; ++second) {
        QByteArray more;
        while (more.size() < 50 * MiB)
            more += log_line(next++);
        test_support::append_to_file(log.path, more);
        more = QByteArray();
        const double ms = ticker.tick(log.path, true);
        worst.add(ms, floor.measure(log.path));
    }
    const double file_mib = double(QFile(log.path).size()) / double(MiB);
    row("growing 50 MB/s", "worst of 20 ticks, to 1 GB", worst.ms, worst.floor_ms, 2, peak_since_reset() - floor.held_mib(),
        2.5 * file_mib);
    return 0;
}

int bench_swapped()
{
    LogFile log;
    const QString first = log.dir.filePath(u"first.log"_s);
    const QString second = log.dir.filePath(u"second.log"_s);
    write_repeated(first, log_line(1), 20 * MiB);
    write_repeated(second, log_line(2), 20 * MiB);
    Ticker ticker;
    Floor floor;
    WorstTick worst;
    // Not counted: the first read, and the first swap, which reads into fresh
    // memory as the first read does; each later one reads into the room the
    // one before it left.
    for (int swap = -2; swap < 20; ++swap) {
        // A rename puts the other file in place at once, as a rotation does.
        const QString link = log.dir.filePath(u"next"_s);
        QFile::remove(link);
        if (!QFile::link(swap % 2 != 0 ? second : first, link)
            || ::rename(QFile::encodeName(link).constData(), QFile::encodeName(log.path).constData()) != 0)
            qFatal("cannot swap the logs");
        const double ms = ticker.tick(log.path, true);
        const double floor_ms = floor.measure(log.path);
        if (swap >= 0)
            worst.add(ms, floor_ms);
    }
    row("two 20 MB logs", "worst of 20 swaps", worst.ms, worst.floor_ms, 2);
    return 0;
}

int run_case(int argc, char **argv, const QString &log)
{
    QApplication app(argc, argv);
    // Fonts load at the first layout; the window has laid out its own lines
    // before the first tick.
    {
        worker_log::WorkerLogText empty;
        ActivityLog view(empty);
        view.appendLine(u"Loaded 1 event(s)"_s);
        view.resize(456, 300);
        view.grab();
    }
    const QString kind = log.section(u':', 0, 0);
    const int amount = log.section(u':', 1, 1).toInt();
    if (kind == u"lines"_s)
        return bench_lines(amount);
    if (kind == u"line"_s)
        return bench_one_line(amount);
    if (kind == u"empty"_s) {
        bench_many_lines("\n", amount, QByteArray::number(amount) + " MB of \\n");
        return bench_many_lines("\r", amount, QByteArray::number(amount) + " MB of \\r");
    }
    if (kind == u"short"_s)
        return bench_many_lines("x\n", amount, QByteArray::number(amount) + " MB, 2-byte lines");
    if (kind == u"growing"_s)
        return bench_growing();
    if (kind == u"swapped"_s)
        return bench_swapped();
    std::fprintf(stderr, "unknown log %s\n", qPrintable(log));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && argv[1] == QByteArrayView("--case"))
        return run_case(argc, argv, QString::fromLocal8Bit(argv[2]));

    QCoreApplication app(argc, argv);
    QStringList logs = app.arguments().mid(1);
    if (logs.isEmpty())
        logs = {u"lines:10"_s, u"lines:50"_s,  u"lines:200"_s, u"line:1"_s,  u"line:10"_s,
                u"empty:10"_s, u"short:200"_s, u"growing"_s,   u"swapped"_s};
    header();
    for (const QString &log : std::as_const(logs)) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"--case"_s, log});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "the run of %s failed\n", qPrintable(log));
            return 1;
        }
    }
    return 0;
}
