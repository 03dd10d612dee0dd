/*
 * Builds the paths of the project's outside scripts and starts them with a given interpreter. Both
 * starters fill a QProcess through one shared helper, then either wait for the child to end or let
 * it go and hand back its process id. A child that does not start ends in one exception naming the
 * script, the interpreter and the reason.
 */
#include "base/worker_scripts.h"

#include "base/paths.h"

#include <QProcess>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace worker_scripts {

namespace {

// A child gets the launcher's arguments one by one, a copy of its environment
// with the data folder set, and its working folder; its streams stay the launcher's.
void prepare(QProcess &process, const QString &python_path, const QStringList &arguments)
{
    // A snapshot to edit: the insert sets the variable for the child only, and the launcher's own
    // environment stays as it is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KESTRION_DATA_DIR"_s, paths::locations().DATA_DIR);
    process.setProgram(python_path);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
}

[[noreturn]] void cannot_start(const QString &what, const QString &python_path, const QString &reason)
{
    throw std::runtime_error(u"Cannot start the %1 with %2: %3"_s.arg(what, python_path, reason).toStdString());
}

} // namespace

QString interpreter_path()
{
    return platform::interpreter_path(paths::locations().os, paths::locations().PROJECT_DIR);
}

QString ai_worker_script_path()
{
    return platform::join(paths::locations().os, paths::locations().PROJECT_DIR, u"ai_worker.py"_s);
}

QString embedding_script_path()
{
    return platform::join(paths::locations().os, paths::locations().PROJECT_DIR, u"create_embedding.py"_s);
}

void run_embedding(const QString &python_path, const QString &script, const QString &event, const QString &guest)
{
    QProcess process;
    prepare(process, python_path, {script, event, guest});
    process.start();
    // With -1 there is no 30-second default limit, so false means that the start failed, not that
    // it was slow.
    if (!process.waitForStarted(-1))
        cannot_start(u"embedding script"_s, python_path, process.errorString());
    process.waitForFinished(-1);
}

qint64 start_ai_worker(const QString &python_path, const QString &script, const QString &event, const QString &folder)
{
    QProcess process;
    prepare(process, python_path, {script, event, folder});
    qint64 pid = 0;
    // The detached child outlives this local QProcess, which is destroyed at the return.
    if (!process.startDetached(&pid))
        cannot_start(u"AI worker"_s, python_path, process.errorString());
    return pid;
}

} // namespace worker_scripts
