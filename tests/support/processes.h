#pragma once

// The processes of this machine, as /proc shows them.

#include <QList>
#include <QString>

namespace test_support {

// The running processes one of whose command-line arguments is argument.
QList<qint64> processes_running(const QString &argument);

} // namespace test_support
