// Times what the launcher reads from outside that must cost little whatever it
// holds, each case next to its floor from the same run:
//   status: one read of the status file (the refresh does one per tick), next
//           to reading the bytes into a buffer and having the JSON library
//           only check them (where the library refuses what JSON allows, a
//           like text of the same length that it takes); for a file the size
//           limit refuses, next to opening it and asking its size;
//   labels: a counter label taking a new counter, next to one of three digits;
//   answers: one event-detail answer read as the synchronisation reads it,
//           next to the JSON library checking a like answer, and that one
//           built whole by the library.
// Every case runs in a child process of its own, so that the peak memory it
// reports (beyond what the process held before) belongs to it alone.
//
// Usage: bench_readers

#include "base/json_text.h"
#include "base/status_file.h"
#include "gui/fitting_label.h"
#include "support/peak_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

double median_ms(int repeats, const std::function<void()> &timed)
{
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer clock;
        clock.start();
        timed();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The median time of repeats runs, and the most memory they added to what the process held.
std::pair<double, double> measure(int repeats, const std::function<void()> &timed)
{
    const double before = test_support::resident_mib();
    test_support::reset_peak_memory();
    const double ms = median_ms(repeats, timed);
    return {ms, test_support::peak_resident_mib() - before};
}

// Times the case, then its floor; the peak is the case's, measured first.
void row(const char *table, const char *name, int repeats, const std::function<void()> &timed,
         const std::function<void()> &floor)
{
    const auto [ms, peak] = measure(repeats, timed);
    const double floor_ms = measure(repeats, floor).first;
    std::printf("| %-7s | %-48s | %10.3f | %10.3f | %7.2f | %8.1f |\n", table, name, ms, floor_ms, ms / floor_ms, peak);
    std::fflush(stdout);
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The bytes as a plain loop reads them, in pieces of 1 MiB until the end or
// beyond the limit, into a buffer kept from one call to the next.
QByteArray &read_bytes(const QString &path)
{
    static QByteArray buffer;
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        qFatal("cannot open %s", qPrintable(path));
    constexpr qsizetype piece = qsizetype(1) << 20;
    qsizetype size = 0;
    for (ssize_t got = piece; got == piece && size <= status_file::MAX_STATUS_FILE_BYTES; size += got) {
        buffer.resize(size + piece);
        got = ::read(descriptor, buffer.data() + size, size_t(piece));
        if (got < 0)
            qFatal("cannot read %s", qPrintable(path));
    }
    ::close(descriptor);
    buffer.resize(size);
    return buffer;
}

void open_and_ask_size(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info{};
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        qFatal("cannot open %s", qPrintable(path));
    ::close(descriptor);
}

QByteArray nested_member(qsizetype size)
{
    const QByteArray start = R"({"processed": 5, "detail": )";
    const qsizetype levels = (size - start.size() - 1) / 2;
    return start + QByteArray(levels, '[') + QByteArray(levels, ']') + "}";
}

QByteArray repeated_member(const QByteArray &element, qsizetype size)
{
    const QByteArray start = R"({"processed": 5, "detail": [)";
    QByteArray text = start + element;
    while (text.size() + element.size() + 3 <= size)
        text += ", " + element;
    return text + "]}";
}

struct StatusCase {
    const char *name;
    std::function<void(const QString &)> make;
    bool within_limit;
    QByteArray like = {}; // for the floor, where the library refuses the file itself
};

std::vector<StatusCase> status_cases()
{
    const qsizetype limit = status_file::MAX_STATUS_FILE_BYTES;
    return {
        {"three counters, 45 bytes",
         [](const QString &path) { write_file(path, R"({"processed": 12, "matches": 3, "guests": 40})"); }, true},
        {"a counter of a million digits, at the limit",
         [limit](const QString &path) {
             write_file(path, "{\"processed\": " + QByteArray(limit - 15, '7') + "}");
         },
         true},
        {"another member 524,000 levels deep, at the limit",
         [limit](const QString &path) { write_file(path, nested_member(limit)); }, true},
        {"1e400 again and again in another member",
         [limit](const QString &path) { write_file(path, repeated_member("1e400", limit)); }, true,
         repeated_member("1e300", limit)},
        {"lone surrogate escapes in another member",
         [limit](const QString &path) { write_file(path, repeated_member(R"("\ud800")", limit)); }, true,
         repeated_member(R"("\u00e9")", limit)},
        {"a counter of 60 million digits (60 MB)",
         [](const QString &path) { write_file(path, "{\"processed\": " + QByteArray(60'000'000, '7') + "}"); }, false},
        {"a sparse file of 6 GiB",
         [](const QString &path) {
             write_file(path, R"({"processed": 5})");
             QFile sparse(path);
             if (!sparse.resize(qint64(6) << 30))
                 qFatal("cannot make the sparse file");
         },
         false},
        {"a link to /proc/self/pagemap",
         [](const QString &path) {
             if (!QFile::link(u"/proc/self/pagemap"_s, path))
                 qFatal("cannot make the link");
         },
         true},
    };
}

int run_status_case(std::size_t index)
{
    const StatusCase entry = status_cases().at(index);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"ai_status.json"_s);
    entry.make(path);
    const QString like = dir.filePath(u"like.json"_s);
    if (!entry.like.isEmpty())
        write_file(like, entry.like);
    const QString floor_path = entry.like.isEmpty() ? path : like;
    bool accepted = false;
    const auto read = [&] { static_cast<void>(status_file::read_status(path)); };
    const auto floor = entry.within_limit ? std::function<void()>([&] {
        const QByteArray &bytes = read_bytes(floor_path);
        accepted = json_text::Json::accept(bytes.begin(), bytes.end());
    })
                                          : std::function<void()>([&] { open_and_ask_size(path); });
    row("status", entry.name, 9, read, floor);
    if (!entry.like.isEmpty() && !accepted)
        qFatal("the library refused the floor's text of %s", entry.name);
    return 0;
}

int run_label_case(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *label = new FittingLabel(u"Processed Photos: 0"_s);
    layout->addWidget(label);
    window.resize(460, 120);
    window.show();
    QCoreApplication::processEvents();
    int counter = 0;
    // Each change shows another counter, as a worker's next tick would.
    const auto change_to = [&](qsizetype digits) {
        return [&, digits] {
            label->setText(u"Processed Photos: "_s + QString(digits, QChar(u'1' + (counter++ % 9))));
            QCoreApplication::processEvents();
        };
    };
    row("labels", "a counter of a million digits, each change", 5, change_to(1'000'000), change_to(3));
    row("labels", "a counter of 1,000 digits, each change", 5, change_to(1'000), change_to(3));
    return 0;
}

// With a 1e400 in a member nobody reads; the library takes the like answer, with 1e300 there.
std::string event_answer(int guests, const char *views)
{
    std::string text = R"({"event": {"slug": "gala", "name": "Gala d\u00e9t\u00e9"}, "stats": {"views": )" + std::string(views)
                     + R"(}, "guests": [)";
    for (int i = 0; i < guests; ++i) {
        const std::string n = std::to_string(i);
        text += (i ? ",\n" : "\n");
        text += R"({"name": "Guest )" + n + R"( J\u00fcrgen", "email": "guest)" + n + R"(@example.com", )"
              + R"("created_at": "2026-07-01T10:00:00Z", "selfieUrl": "https://example.com/selfie/)" + n
              + R"(", "phone": "+49 30 1234567", "tags": ["vip", "table 12", {"seat": 4}], "score": 0.875})";
    }
    return text + "]}";
}

int run_answer_case(int which)
{
    using json_text::Selection;
    const Selection used = Selection::members(
        {{"event", {}},
         {"guests", Selection::elements(Selection::members({{"name", {}}, {"email", {}}, {"created_at", {}}, {"selfieUrl", {}}}))}});
    if (which == 0) {
        const std::string answer = event_answer(100'000, "1e400");
        const std::string like = event_answer(100'000, "1e300");
        const auto name = std::to_string(answer.size() / 1'000'000) + " MB, 100,000 guests, each with other members";
        row("answers", name.c_str(), 5, [&] { static_cast<void>(json_text::parse(answer, used)); },
            [&] { static_cast<void>(json_text::Json::accept(like)); });
    } else if (which == 1) {
        const std::string like = event_answer(100'000, "1e300");
        row("answers", "the like answer, built whole by the JSON library", 5,
            [&] { const json_text::Json whole = json_text::Json::parse(like); },
            [&] { static_cast<void>(json_text::Json::accept(like)); });
    } else {
        const std::size_t levels = 32'000'000;
        const std::string answer = R"({"x": )" + std::string(levels, '[') + std::string(levels, ']') + R"(, "guests": []})";
        row("answers", "64 MB: another member 32 million levels deep", 3, [&] { static_cast<void>(json_text::parse(answer, used)); },
            [&] { static_cast<void>(json_text::Json::accept(answer)); });
    }
    return 0;
}

bool run_child(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && argv[1] == QByteArrayView("--status"))
        return run_status_case(std::size_t(std::stoul(argv[2])));
    if (argc == 2 && argv[1] == QByteArrayView("--labels"))
        return run_label_case(argc, argv);
    if (argc == 3 && argv[1] == QByteArrayView("--answer"))
        return run_answer_case(std::stoi(argv[2]));

    QCoreApplication app(argc, argv);
    std::printf("| reader  | case                                             |  median ms |   floor ms |   ratio | peak MiB |\n"
                "|---------|--------------------------------------------------|------------|------------|---------|----------|\n");
    std::fflush(stdout);
    std::vector<QStringList> children;
    for (std::size_t i = 0; i < status_cases().size(); ++i)
        children.push_back({u"--status"_s, QString::number(i)});
    children.push_back({u"--labels"_s});
    for (const QString &which : {u"0"_s, u"1"_s, u"2"_s})
        children.push_back({u"--answer"_s, which});
    for (const QStringList &arguments : children) {
        if (!run_child(arguments)) {
            std::fprintf(stderr, "the case %s failed\n", qPrintable(arguments.join(u' ')));
            return 1;
        }
    }
    return 0;
}
