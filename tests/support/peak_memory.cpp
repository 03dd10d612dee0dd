/*
 * Reads resident memory figures from /proc/self/status and resets the peak through
 * /proc/self/clear_refs.
 */
#include "support/peak_memory.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace test_support {

namespace {

double status_mib(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon keeps the field from matching a longer name that starts the same way. A line
        // "VmRSS:   2048 kB" is cut to "2048" and gives 2.0, since the kernel reports KiB.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

} // namespace

double resident_mib()
{
    return status_mib("VmRSS");
}

double peak_resident_mib()
{
    return status_mib("VmHWM");
}

void reset_peak_memory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        qFatal("cannot reset the peak memory");
}

} // namespace test_support
