// Times one refresh tick (read, compare or decode, mirror, then the repaint it
// causes) on worker logs of several sizes, next to its floor: reading the file
// into a reused buffer and comparing it with a kept copy of the same length.
// Every case is also timed the way the refresh once worked (a whole read and
// decode into fresh memory, then a text comparison). Each size runs in child processes of their own, so that the
// peak memory each reports belongs to it alone; "view alone" is a view that
// was given the log's text once, which is what any refresh must hold.
//
// Usage: bench_refresh [SIZE ...]   (default 1 10 50 200)
// A SIZE is megabytes of ordinary lines ("200"), or with an "L" ("5L") a log of
// ten ordinary lines and then one line of that many megabytes, still unfinished,
// so that growth continues it. "line68" instead gives a bare view one line of
// 68 million UTF-16 units of short words and reports how long its layout took
// and its peak memory, or how it ended: the way the view's limit was found.

#include "base/worker_log.h"
#include "gui/log_mirror.h"
#include "support/file_contents.h"
#include "support/peak_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A Windows worker's log line: CR LF, and a name beyond ASCII.
QByteArray log_line(qint64 number)
{
    return QByteArray::number(number).rightJustified(8, '0')
        + " 2026-12-18 11:24:59 matched IMG_4711.jpg: 2 faces, guest J\xC3\xBCrgen M\xC3\xBCller score 0.87\r\n";
}

void overwrite_byte(const QString &path, qint64 offset, char byte)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || file.write(&byte, 1) != 1)
        qFatal("cannot write %s", qPrintable(path));
}

struct View {
    QPlainTextEdit view;

    View()
    {
        view.setReadOnly(true);
        view.setMinimumHeight(180);
        view.resize(460, 300);
        view.show();
    }
};

// The window's handler as it is, and the repaint that follows it.
class Ticker
{
public:
    explicit Ticker(const QString &log_path) : path(log_path) {}

    void tick()
    {
        log_mirror::mirror_worker_log(&shown.view, last_log_text, path, true);
        QCoreApplication::processEvents();
    }

private:
    QString path;
    View shown;
    worker_log::WorkerLogText last_log_text;
};

// The handler as it once was: the whole file read and decoded into fresh
// memory each tick, then compared with the text last shown.
class WholeReadTicker
{
public:
    explicit WholeReadTicker(const QString &log_path) : path(log_path) {}

    void tick()
    {
        const std::optional<QString> text = worker_log::read_worker_log(path);
        if (text && *text != last_log_text) {
            if (!last_log_text.isEmpty() && text->startsWith(last_log_text)) {
                QTextCursor end(shown.view.document());
                end.movePosition(QTextCursor::End);
                end.insertText(text->sliced(last_log_text.size()));
            } else {
                shown.view.setPlainText(*text);
            }
            shown.view.verticalScrollBar()->setValue(shown.view.verticalScrollBar()->maximum());
            last_log_text = *text;
        }
        QCoreApplication::processEvents();
    }

private:
    QString path;
    View shown;
    QString last_log_text;
};

// The floor of any tick: the file read into a buffer that is reused, and a
// comparison with a kept copy of the same length.
class Floor
{
public:
    explicit Floor(const QString &log_path) : path(log_path) {}

    void keep() { kept = test_support::read_file(path); }

    void read_and_compare()
    {
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            qFatal("cannot open %s", qPrintable(path));
        if (buffer.size() < kept.size() + 1)
            buffer.resize(kept.size() + (1 << 20));
        qsizetype size = 0;
        for (ssize_t got; (got = ::read(descriptor, buffer.data() + size, size_t(buffer.size() - size))) > 0;)
            size += got;
        ::close(descriptor);
        if (size != kept.size() || std::memcmp(buffer.constData(), kept.constData(), size_t(size)) != 0)
            qFatal("the floor read other bytes");
    }

private:
    QString path;
    QByteArray kept;
    QByteArray buffer;
};

struct Figure {
    double median = 0;
    double fastest = 0;
};

// Runs prepare (untimed), then timed, repeats times.
Figure measure(int repeats, const std::function<void(int)> &prepare, const std::function<void()> &timed)
{
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        prepare(i);
        QElapsedTimer clock;
        clock.start();
        timed();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return Figure{ms[ms.size() / 2], ms.front()};
}

void row(const QByteArray &shape, const char *name, const Figure &figure, const std::optional<Figure> &floor)
{
    if (floor)
        std::printf("| %-14s | %-36s | %9.1f | %9.1f | %8.1f | %6.2f |\n", shape.constData(), name, figure.median,
                    figure.fastest, floor->median, figure.median / floor->median);
    else
        std::printf("| %-14s | %-36s | %9.1f | %9.1f | %8s | %6s |\n", shape.constData(), name, figure.median,
                    figure.fastest, "", "");
    std::fflush(stdout);
}

void memory_row(const QByteArray &shape, const char *name)
{
    std::printf("| %-14s | %-36s | %9s | %9s | %8s | %6s | now %.0f MiB, peak %.0f MiB\n", shape.constData(), name, "",
                "", "", "", test_support::resident_mib(), test_support::peak_resident_mib());
    std::fflush(stdout);
}

struct Log {
    QString path;
    QByteArray shape;
    qint64 lines = 0;
    qint64 middle = 0;
    int megabytes = 0;
};

// Writes the log piece by piece, so that building it leaves no trace in the
// process's peak memory.
Log write_log(const QString &path, const QByteArray &size)
{
    Log log;
    log.path = path;
    const bool one_long_line = size.endsWith('L');
    log.megabytes = (one_long_line ? size.chopped(1) : size).toInt();
    log.shape = QByteArray::number(log.megabytes) + (one_long_line ? " MB, one line" : " MB");
    const qint64 target = qint64(log.megabytes) * 1024 * 1024;
    qint64 written = 0;
    QByteArray piece;
    const auto flush = [&] {
        test_support::append_to_file(path, piece);
        written += piece.size();
        piece.clear();
    };
    if (one_long_line) {
        while (log.lines < 10)
            piece += log_line(log.lines++);
        flush();
        const QByteArray word = "face 0.87 J\xC3\xBCrgen ";
        const qint64 start = written;
        while (written - start < target) {
            while (piece.size() < (1 << 20))
                piece += word;
            flush();
        }
        // An ASCII byte in the middle of the long line, so the change stays valid UTF-8.
        log.middle = start + (written - start) / 2 / word.size() * word.size();
    } else {
        while (written < target) {
            while (piece.size() < (1 << 20))
                piece += log_line(log.lines++);
            flush();
        }
        // The first digit of the middle line's number: an ASCII byte, so the change stays valid UTF-8.
        log.middle = log.lines / 2 * log_line(0).size();
    }
    return log;
}

int run_view_alone(int argc, char **argv, const QByteArray &size)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const Log log = write_log(dir.filePath(u"worker.log"_s), size);
    test_support::reset_peak_memory();
    View alone;
    alone.view.setPlainText(*worker_log::read_worker_log(log.path));
    alone.view.verticalScrollBar()->setValue(alone.view.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    memory_row(log.shape, "view alone, given the text once");
    return 0;
}

Figure median_of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return Figure{ms[ms.size() / 2], ms.front()};
}

template <typename AnyTicker>
void tick_cases(Log &log, const char *path_name, bool with_floors)
{
    const int repeats = log.megabytes >= 50 ? 3 : 5;
    const auto nothing = [](int) {};
    const auto grow = [&] {
        QByteArray more;
        for (int k = 0; k < 100; ++k)
            more += log_line(log.lines++);
        test_support::append_to_file(log.path, more);
    };
    char name[64];
    // The first tick after start-up, when the view is still empty; once, on
    // the ticker that goes on, so that no other view's memory stays behind.
    test_support::reset_peak_memory();
    AnyTicker ticker(log.path);
    const Figure first = measure(1, nothing, [&] { ticker.tick(); });
    std::snprintf(name, sizeof name, "(0) first tick, empty view, %s", path_name);
    row(log.shape, name, first, std::nullopt);
    std::snprintf(name, sizeof name, "%s, during (0)", path_name);
    memory_row(log.shape, name);
    test_support::reset_peak_memory();
    const Figure unchanged = measure(repeats, nothing, [&] { ticker.tick(); });
    std::vector<double> grown_ms;
    for (int i = 0; i < repeats; ++i) {
        grow();
        grown_ms.push_back(measure(1, nothing, [&] { ticker.tick(); }).median);
    }
    std::snprintf(name, sizeof name, "%s, during (a) and (b)", path_name);
    memory_row(log.shape, name);

    std::optional<Figure> unchanged_floor;
    std::optional<Figure> grown_floor;
    if (with_floors) {
        // The floors read the same file, at the same sizes.
        std::optional<Floor> floor(std::in_place, log.path);
        floor->keep();
        unchanged_floor = measure(repeats, nothing, [&] { floor->read_and_compare(); });
        std::vector<double> floor_ms;
        for (int i = 0; i < repeats; ++i) {
            grow();
            floor->keep();
            floor_ms.push_back(measure(1, nothing, [&] { floor->read_and_compare(); }).median);
        }
        grown_floor = median_of(floor_ms);
        floor.reset();
        ticker.tick();
    }
    std::snprintf(name, sizeof name, "(a) unchanged, %s", path_name);
    row(log.shape, name, unchanged, unchanged_floor);
    std::snprintf(name, sizeof name, "(b) grown by 100 lines, %s", path_name);
    row(log.shape, name, median_of(grown_ms), grown_floor);
    test_support::reset_peak_memory();
    const Figure middle = measure(
        repeats, [&](int i) { overwrite_byte(log.path, log.middle, i % 2 ? 'A' : 'B'); }, [&] { ticker.tick(); });
    std::snprintf(name, sizeof name, "(c) changed in the middle, %s", path_name);
    row(log.shape, name, middle, std::nullopt);
    std::snprintf(name, sizeof name, "%s, during (c)", path_name);
    memory_row(log.shape, name);
}

int run_ticks(int argc, char **argv, const QByteArray &size, bool whole_read)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    Log log = write_log(dir.filePath(u"worker.log"_s), size);
    if (whole_read) {
        tick_cases<WholeReadTicker>(log, "whole read", false);
    } else {
        tick_cases<Ticker>(log, "kept bytes", true);
    }
    return 0;
}

int run_one_line(int argc, char **argv, const QByteArray &millions)
{
    QApplication app(argc, argv);
    const qsizetype units = millions.toLongLong() * 1'000'000;
    const QString word = u"face 0.87 J\u00FCrgen "_s;
    QString text;
    text.reserve(units + word.size());
    while (text.size() < units)
        text += word;
    text.truncate(units);
    test_support::reset_peak_memory();
    QElapsedTimer clock;
    clock.start();
    View bare;
    bare.view.setPlainText(text);
    bare.view.verticalScrollBar()->setValue(bare.view.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    char name[64];
    std::snprintf(name, sizeof name, "one line in a bare view, %lld units", static_cast<long long>(units));
    row("one line", name, Figure{ms, ms}, std::nullopt);
    memory_row("one line", name);
    return 0;
}

bool run_child(const QString &mode, const QString &size)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {mode, size});
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && argv[1] == QByteArrayView("--view-alone"))
        return run_view_alone(argc, argv, QByteArray(argv[2]));
    if (argc == 3 && argv[1] == QByteArrayView("--kept-bytes"))
        return run_ticks(argc, argv, QByteArray(argv[2]), false);
    if (argc == 3 && argv[1] == QByteArrayView("--one-line"))
        return run_one_line(argc, argv, QByteArray(argv[2]));
    if (argc == 3 && argv[1] == QByteArrayView("--whole-read"))
        return run_ticks(argc, argv, QByteArray(argv[2]), true);

    QCoreApplication app(argc, argv);
    QStringList sizes = app.arguments().mid(1);
    if (sizes.isEmpty())
        sizes = {u"1"_s, u"10"_s, u"50"_s, u"200"_s};
    std::printf("| size           | case                                 | median ms |    min ms | floor ms | ratio  |\n"
                "|----------------|--------------------------------------|-----------|-----------|----------|--------|\n");
    std::fflush(stdout);
    for (const QString &size : std::as_const(sizes)) {
        if (size.startsWith(u"line"_s)) {
            if (!run_child(u"--one-line"_s, size.mid(4))) {
                std::printf("| %-14s | %-36s | the view crashed or was stopped\n", "one line",
                            qPrintable(size.mid(4) + u" million units"_s));
            }
            continue;
        }
        for (const QString &mode : {u"--view-alone"_s, u"--kept-bytes"_s, u"--whole-read"_s}) {
            if (!run_child(mode, size)) {
                std::fprintf(stderr, "the %s run of %s failed\n", qPrintable(mode), qPrintable(size));
                return 1;
            }
        }
    }
    return 0;
}
