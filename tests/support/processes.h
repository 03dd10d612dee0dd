#pragma once

// The processes of this machine.

#include <QList>
#include <QString>

namespace test_support {

// The running processes one of whose command-line arguments is argument, as
// Linux's /proc shows them.
QList<qint64> processes_running(const QString &argument);

bool process_alive(qint64 pid);

// Asks the process to end. Windows ends it at once, and this waits for that:
// it keeps a running program's file locked, so nothing could replace it.
void stop_process(qint64 pid);

} // namespace test_support
