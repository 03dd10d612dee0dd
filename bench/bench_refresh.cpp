// Times one refresh tick (read, decode, mirror, then the repaint it causes)
// on worker logs of several sizes, against a plain full replacement of the
// same text. Each size runs in a child process of its own, so that the peak
// memory it reports belongs to that size alone.
//
// Usage: bench_refresh [SIZE ...]   (default 1 10 50)
// A SIZE is megabytes of ordinary lines ("200"), or with an "L" ("5L") a log of
// ten ordinary lines and then one line of that many megabytes, still unfinished,
// so that growth continues it.

#include "log_mirror.h"
#include "peak_memory.h"
#include "progress_display.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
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

class Ticker
{
public:
    explicit Ticker(const QString &log_path) : path(log_path)
    {
        view.setReadOnly(true);
        view.setMinimumHeight(180);
        view.resize(460, 300);
        view.show();
    }

    // What the window's handler does, and the repaint that follows it.
    void tick()
    {
        const std::optional<QString> text = progress_display::read_worker_log(path);
        if (text && log_mirror::mirror_worker_log(&view, last_log_text, *text, true))
            last_log_text = *text;
        QCoreApplication::processEvents();
    }

    void full_replacement()
    {
        view.setPlainText(last_log_text);
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
    }

private:
    QString path;
    QPlainTextEdit view;
    QString last_log_text;
};

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

void overwrite_byte(const QString &path, qint64 offset, char byte)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || file.write(&byte, 1) != 1)
        qFatal("cannot write %s", qPrintable(path));
}

// Runs prepare (untimed), then timed, repeats times; prints the median and
// the fastest run, and the process's peak memory so far.
void measure(const QByteArray &shape, const char *name, int repeats, const std::function<void(int)> &prepare,
             const std::function<void()> &timed)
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
    std::printf("| %-18s | %-28s | %9.1f | %9.1f | %8.0f |\n", shape.constData(), name, ms[ms.size() / 2], ms.front(),
                peak_mib());
    std::fflush(stdout);
}

int run_size(int argc, char **argv, const QByteArray &size)
{
    const bool one_long_line = size.endsWith('L');
    const int megabytes = (one_long_line ? size.chopped(1) : size).toInt();
    const QByteArray shape = QByteArray::number(megabytes) + (one_long_line ? " MB, one line" : " MB");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QString path = dir.filePath(u"worker.log"_s);

    QByteArray content;
    qint64 lines = 0;
    qint64 middle = 0;
    if (one_long_line) {
        while (lines < 10)
            content += log_line(lines++);
        const QByteArray word = "face 0.87 J\xC3\xBCrgen ";
        const qint64 start = content.size();
        while (content.size() - start < qint64(megabytes) * 1024 * 1024)
            content += word;
        // An ASCII byte in the middle of the long line, so the change stays valid UTF-8.
        middle = start + (content.size() - start) / 2 / word.size() * word.size();
    } else {
        while (content.size() < qint64(megabytes) * 1024 * 1024)
            content += log_line(lines++);
        // The first digit of the middle line's number: an ASCII byte, so the change stays valid UTF-8.
        middle = lines / 2 * log_line(0).size();
    }
    append(path, content);
    content.clear();

    const int repeats = megabytes >= 50 ? 3 : 5;
    const auto nothing = [](int) {};
    {
        // The first tick after start-up, when the view is still empty.
        std::optional<Ticker> fresh;
        measure(shape, "(0) first tick, empty view", megabytes >= 50 ? 1 : 3, [&](int) { fresh.emplace(path); },
                [&] { fresh->tick(); });
    }
    Ticker ticker(path);
    ticker.tick();

    const auto grow = [&](int) {
        QByteArray more;
        for (int i = 0; i < 100; ++i)
            more += log_line(lines++);
        append(path, more);
    };
    const auto read = [&] { progress_display::read_worker_log(path); };

    // A grown file is read into fresh memory, which costs more than reading
    // the same size again, so each tick has its own read-only reference.
    measure(shape, "read + decode, unchanged", repeats, nothing, read);
    measure(shape, "(a) unchanged", repeats, nothing, [&] { ticker.tick(); });
    measure(shape, "read + decode, grown", repeats, grow, read);
    ticker.tick();
    measure(shape, "(b) grown by 100 lines", repeats, grow, [&] { ticker.tick(); });
    measure(shape, "(c) changed in the middle", repeats,
            [&](int i) { overwrite_byte(path, middle, i % 2 ? 'A' : 'B'); }, [&] { ticker.tick(); });
    measure(shape, "full replacement, same text", repeats, nothing, [&] { ticker.full_replacement(); });
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && argv[1] == QByteArrayView("--size"))
        return run_size(argc, argv, QByteArray(argv[2]));

    QCoreApplication app(argc, argv);
    QStringList sizes = app.arguments().mid(1);
    if (sizes.isEmpty())
        sizes = {u"1"_s, u"10"_s, u"50"_s};
    std::printf("| size               | case                         | median ms |    min ms | peak MiB |\n"
                "|--------------------|------------------------------|-----------|-----------|----------|\n");
    std::fflush(stdout);
    for (const QString &size : std::as_const(sizes)) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"--size"_s, size});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "the %s MB run failed\n", qPrintable(size));
            return 1;
        }
    }
    return 0;
}
