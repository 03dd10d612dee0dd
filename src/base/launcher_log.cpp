#include "base/launcher_log.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/platform.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <exception>

using namespace Qt::StringLiterals;

namespace launcher_log {

namespace {

// The log's path, from the data locations.
QString file_path()
{
    const paths::Locations &locations = paths::locations();
    return platform::join(locations.os, locations.LOGS_DIR, u"launcher.log"_s);
}

} // namespace

void append(std::string_view line)
{
    // Before start-up has set the locations there is no data folder to write to;
    // the log never makes a folder of its own.
    if (paths::locations().LOGS_DIR.isEmpty())
        return;
    QByteArray entry = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s).toUtf8();
    entry += ' ';
    entry.append(line.data(), static_cast<qsizetype>(line.size()));
    while (entry.endsWith('\n') || entry.endsWith('\r'))
        entry.chop(1);
    entry.append(platform::line_end(paths::locations().os));
    // One write per line: two launchers' lines never interleave within a line.
    QString failure;
    try {
        files::append(file_path(), std::string_view(entry.constData(), static_cast<size_t>(entry.size())));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // Said once, not with every line that follows while the log stays unwritable.
    static bool failing = false;
    if (!failure.isEmpty() && !failing)
        platform::write_line(stderr, (failure + u"; failure lines go only to the standard streams"_s).toStdString());
    failing = !failure.isEmpty();
}

std::string one_line(std::string_view text)
{
    std::string line(text);
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return line;
}

} // namespace launcher_log
