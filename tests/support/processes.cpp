/*
 * Finds processes by a command-line argument through /proc, and checks or ends one by its pid,
 * with Win32 handles on Windows and signals elsewhere.
 */
#include "support/processes.h"

#include "support/file_contents.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif

namespace test_support {

QList<qint64> processes_running(const QString &argument)
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        // Arguments in cmdline are separated by NULs, so only a whole argument matches: "run" does
        // not find "run.sh". A process that ends during the scan reads as "<missing>".
        if (isPid && file_bytes(QStringLiteral("/proc/%1/cmdline").arg(entry)).split('\0').contains(argument.toUtf8()))
            pids.append(pid);
    }
    return pids;
}

#ifdef Q_OS_WIN
bool process_alive(qint64 pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    DWORD code = 0;
    // A process that has ended can still be opened while another handle to it exists, so the exit
    // code decides.
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

void stop_process(qint64 pid)
{
    // SYNCHRONIZE is what allows the wait below, which gives up after ten seconds.
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}
#else
bool process_alive(qint64 pid)
{
    // Signal 0 delivers nothing and only checks the pid. A child that has ended but has not been
    // waited for still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void stop_process(qint64 pid)
{
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}
#endif

} // namespace test_support
