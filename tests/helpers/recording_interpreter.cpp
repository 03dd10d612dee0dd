// Stands in for the worker interpreter in process tests: records how it was
// started (arguments, environment, working folder) as JSON in the file named by
// KESTRION_RECORD_FILE. Further variables steer its timing and its end.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QThread>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Waits until a file exists, at most the given time; true when it appeared.
bool waitForFile(const QString &path, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    const int delayMs = env.value(u"KESTRION_RECORD_DELAY_MS"_s).toInt();
    if (delayMs > 0)
        QThread::msleep(static_cast<unsigned long>(delayMs));

    // A caller that waited for this process would never create the go file.
    bool goSeen = true;
    const QString goFile = env.value(u"KESTRION_RECORD_GO_FILE"_s);
    if (!goFile.isEmpty())
        goSeen = waitForFile(goFile, 30000);

    std::fputs("recorder says hello on stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("recorder says hello on stderr\n", stderr);
    std::fflush(stderr);

    QJsonObject environment;
    for (const QString &name : env.keys())
        environment.insert(name, env.value(name));
    QJsonObject record{
        {u"arguments"_s, QJsonArray::fromStringList(QCoreApplication::arguments().mid(1))},
        {u"environment"_s, environment},
        {u"working_folder"_s, QDir::currentPath()},
        {u"go_seen"_s, goSeen},
    };

    // Written through a rename so the test never reads half a record.
    QSaveFile file(env.value(u"KESTRION_RECORD_FILE"_s));
    if (!file.open(QIODevice::WriteOnly))
        return 100;
    file.write(QJsonDocument(record).toJson());
    if (!file.commit())
        return 101;

    const QString stopFile = env.value(u"KESTRION_RECORD_STOP_FILE"_s);
    if (!stopFile.isEmpty())
        waitForFile(stopFile, 60000);

    return env.value(u"KESTRION_RECORD_EXIT"_s).toInt();
}
