#include "support/processes.h"

#include "support/file_contents.h"

#include <QDir>

namespace test_support {

QList<qint64> processes_running(const QString &argument)
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && file_bytes(QStringLiteral("/proc/%1/cmdline").arg(entry)).split('\0').contains(argument.toUtf8()))
            pids.append(pid);
    }
    return pids;
}

} // namespace test_support
