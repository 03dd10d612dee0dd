#pragma once

// The process's working folder set for a while, and given back however the
// test ends, a failed check included.

#include <QDir>
#include <QString>

namespace test_support {

class WorkingFolder
{
public:
    explicit WorkingFolder(const QString &folder) : previous(QDir::currentPath()), entered(QDir::setCurrent(folder)) {}
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;
    ~WorkingFolder() { QDir::setCurrent(previous); }

    // Whether the folder became the working folder.
    bool isEntered() const { return entered; }

private:
    QString previous;
    bool entered;
};

} // namespace test_support
