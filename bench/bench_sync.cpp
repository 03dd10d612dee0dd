// Times two synchronisations against a local web application on 127.0.0.1,
// each next to its floor, a plain loop writing the same files:
//   cached:  5,000 guests whose selfies and embeddings are all there already
//            (one request, 5,001 JSON files rewritten);
//   selfies: 500 guests with a 100 KB selfie each still to download.
// Every measurement runs in a child process of its own, so that the peak
// memory it reports belongs to it alone.
//
// Usage: bench_sync

#include "base/paths.h"
#include "base/remote_api.h"
#include "event_server.h"
#include "support/file_contents.h"
#include "support/peak_memory.h"
#include "support/server_thread.h"
#include "support/test_startup.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The labels in run_child spell out the totals these counts give: 5,000 guest files plus one event
// file make 5,001 JSON, and 500 selfies plus the event request make 501. Change them together.
constexpr int CACHED_GUESTS = 5000;
constexpr int SELFIE_GUESTS = 500;
constexpr int SELFIE_BYTES = 100 * 1024;

std::string answer(const std::string &event, int guests, int port)
{
    std::string text = R"({"event": {"slug": ")" + event + R"(", "name": "Gala d\u00e9t\u00e9", "date": "2026-07-04"}, "guests": [)";
    for (int i = 0; i < guests; ++i) {
        const std::string n = std::to_string(i);
        text += (i ? ",\n" : "\n");
        text += R"({"name": "Guest )" + n + R"( J\u00fcrgen", "email": "guest)" + n + R"(@example.com", )"
              + R"("created_at": "2026-07-01T10:00:00Z", "selfieUrl": "http://127.0.0.1:)" + std::to_string(port)
              + "/selfie/" + n + R"("})";
    }
    return text + "]}";
}

// The cache as an earlier sync leaves it: every guest has a selfie and an embedding.
void prepare_cached(const QString &data)
{
    const QString guests = data + u"/cache/events/cached/guests/"_s;
    for (int i = 0; i < CACHED_GUESTS; ++i) {
        const QString folder = guests + u"Guest %1 J\u00fcrgen"_s.arg(i);
        QDir().mkpath(folder);
        test_support::write_file(folder + u"/selfie.jpg"_s, QByteArray(1024, 's'));
        test_support::write_file(folder + u"/embedding.npy"_s, QByteArray(512, 'e'));
    }
}

struct Files {
    std::vector<std::pair<QString, QByteArray>> list;
};

// The JSON files (and selfies) one sync wrote, to be written again by the floor.
Files written_by(const QString &data, const QString &event, bool with_selfies)
{
    Files files;
    QByteArray shared_selfie;
    QDirIterator it(data + u"/cache/events/"_s + event, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(u".json"_s) && !(with_selfies && path.endsWith(u"selfie.jpg"_s)))
            continue;
        // Each read allocates its own 100 KB. Replacing equal bytes with the shared QByteArray
        // frees that copy, where 500 separate ones would add about 49 MiB to the peak.
        QByteArray bytes = test_support::read_file(path);
        // The selfies are all alike: one shared copy keeps the floor's memory honest.
        if (path.endsWith(u"selfie.jpg"_s) && bytes == shared_selfie)
            bytes = shared_selfie;
        else if (path.endsWith(u"selfie.jpg"_s))
            shared_selfie = bytes;
        // The path is kept without the data folder, from "/cache/events/" on, so the floor can put
        // it under another root.
        files.list.emplace_back(path.mid(data.size()), bytes);
    }
    return files;
}

void report(const char *name, const char *what, std::vector<double> ms)
{
    // The list must not be empty. Of five sorted times the median is index 2, of three it is index
    // 1.
    std::sort(ms.begin(), ms.end());
    std::printf("| %-8s | %-28s | %9.1f | %9.1f | %8.1f |\n", name, what, ms[ms.size() / 2], ms.front(), test_support::peak_resident_mib());
    std::fflush(stdout);
}

void sync_once(const QString &event, const QString &python, const QString &script)
{
    // qFatal aborts the process, so in a child the failure reaches run() as an exit that is not
    // normal.
    if (!remote_api::sync_remote_event(event, python, script))
        qFatal("the sync of %s failed", qPrintable(event));
}

// One child: "--run cached|selfies sync|floor PORT ROOT".
int run_child(const QStringList &args)
{
    const QString which = args[0];
    const bool floor = args[1] == u"floor"_s;
    const int port = args[2].toInt();
    const QString root = args[3];
    // The parent's settings do not carry over to a new process, so each child sets them again,
    // with the port of the server still running in the parent.
    remote_api::init_settings({u"http://127.0.0.1:%1"_s.arg(port), true});
    std::vector<double> ms;
    QElapsedTimer clock;

    if (which == u"cached"_s) {
        const QString data = root + u"/cached"_s;
        test_startup::useDataFolder(data, data);
        // A missing interpreter: any embedding run would end the bench with an error.
        const QString python = root + u"/no-interpreter"_s;
        if (!floor) {
            // Six runs give five times, because the first only warms up. main divides the request
            // count by the same 6.
            for (int i = 0; i < 6; ++i) {
                clock.start();
                sync_once(u"cached"_s, python, u"create_embedding.py"_s);
                if (i > 0)
                    ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            }
            report("cached", "sync (1 request, 5,001 JSON)", ms);
            return 0;
        }
        // The files are read before the clock starts, so only writing is timed, though their bytes
        // do count towards the peak memory.
        const Files files = written_by(data, u"cached"_s, false);
        for (int i = 0; i < 5; ++i) {
            clock.start();
            for (const auto &[path, bytes] : files.list)
                test_support::write_file(data + path, bytes);
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        report("cached", "floor: write the 5,001 JSON", ms);
        return 0;
    }

    // Only the floor loads the reference files; in the sync child they would raise the peak it
    // reports.
    const Files files = floor ? written_by(root + u"/selfies-reference"_s, u"selfies"_s, true) : Files{};
    for (int i = 0; i < 3; ++i) {
        // A new folder for each run, such as selfies-sync-0, leaves every selfie to be fetched
        // again.
        const QString data = root + u"/selfies-%1-%2"_s.arg(floor ? u"floor"_s : u"sync"_s).arg(i);
        test_startup::useDataFolder(data, data);
        clock.start();
        if (floor) {
            // These two folders stay empty, so the list of files does not mention them, yet a sync
            // makes them too.
            std::filesystem::create_directories(platform::to_fs_path(data + u"/cache/events/selfies/matches"_s));
            std::filesystem::create_directories(platform::to_fs_path(data + u"/cache/events/selfies/uploads"_s));
            for (const auto &[path, bytes] : files.list) {
                std::filesystem::create_directories(platform::to_fs_path(QFileInfo(data + path).path()));
                test_support::write_file(data + path, bytes);
            }
        } else {
            sync_once(u"selfies"_s, {}, {});
        }
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    report("selfies", floor ? "floor: write the same files" : "sync (501 requests)", ms);
    return 0;
}

bool run(const QString &which, const QString &mode, int port, const QString &root)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {u"--run"_s, which, mode, QString::number(port), root});
    // This blocks the main thread without a time limit while the server thread goes on answering
    // the child. The exit code means something only after a normal exit.
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 5 && args[0] == u"--run"_s)
        return run_child(args.mid(1));

    QTemporaryDir root;
    if (!root.isValid())
        qFatal("no temporary folder");

    httplib::Server server;
    // The handler keeps a pointer to this object, so it must outlive the serving. ServerThread is
    // declared after it and therefore destroyed first.
    EventServer events(server, std::string(SELFIE_BYTES, 'j'));
    const test_support::ServerThread serving(server);
    const int port = serving.port();
    // The handler reads the answers without a lock, so both must be in place before the first
    // request.
    events.answer("cached", answer("cached", CACHED_GUESTS, port));
    events.answer("selfies", answer("selfies", SELFIE_GUESTS, port));

    const QString cached = root.filePath(u"cached"_s);
    prepare_cached(cached);
    // A first sync of each event, untimed: what the floors write again.
    const QString reference = root.filePath(u"selfies-reference"_s);
    // The data folder is a setting of the whole process, so it is switched before each of the two
    // syncs.
    test_startup::useDataFolder(reference, reference);
    remote_api::init_settings({u"http://127.0.0.1:%1"_s.arg(port), true});
    sync_once(u"selfies"_s, {}, {});
    test_startup::useDataFolder(cached, cached);
    sync_once(u"cached"_s, root.filePath(u"no-interpreter"_s), u"create_embedding.py"_s);

    std::printf("| event    | what                         | median ms |    min ms | peak MiB |\n"
                "|----------|------------------------------|-----------|-----------|----------|\n");
    // The children write straight to the same stdout. A header still in this process's buffer
    // would come out below their rows.
    std::fflush(stdout);
    bool ok = true;
    QStringList counts;
    for (const QString &which : {u"cached"_s, u"selfies"_s}) {
        for (const QString &mode : {u"sync"_s, u"floor"_s}) {
            // The server's counter is never reset, so a child's requests are the difference across
            // its run.
            const int before = events.requests();
            // run() stands first so that a failed measurement does not skip the later ones.
            ok = run(which, mode, port, root.path()) && ok;
            // The warm-up counts here as well: three selfie runs of 501 requests give 1,503, and
            // 1,503 / 3 = 501.
            if (mode == u"sync"_s)
                counts << u"%1 sync: %2 requests per run"_s.arg(which).arg((events.requests() - before) / (which == u"cached"_s ? 6 : 3));
        }
    }
    std::printf("\n%s\n", qPrintable(counts.join(u"; "_s)));
    return ok ? 0 : 1;
}
