#pragma once

#include <QChar>
#include <QString>

namespace test_support {

// A name with a NUL character between two parts, which no file system takes.
inline QString with_nul_between(const QString &before, const QString &after)
{
    return before + QChar(u'\0') + after;
}

} // namespace test_support
