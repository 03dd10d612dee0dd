#pragma once

// A stand-in worker interpreter: a shell script that appends one line per run
// to a record file, holding KESTRION_DATA_DIR, the working folder and every
// argument, separated by the unit separator (0x1F).

#include "platform.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace recording_interpreter {

struct Run {
    QString dataDir;
    QString workingDir;
    QStringList arguments;
};

// Writes the interpreter at the project's virtual-environment path.
inline QString install(const QString &projectDir, const QString &recordFile)
{
    const QString python = platform::interpreter_path(platform::HOST, projectDir);
    QDir().mkpath(platform::directory_part(platform::HOST, python));
    QFile script(python);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write("#!/bin/sh\n"
                 "{ printf '%s\\037%s' \"$KESTRION_DATA_DIR\" \"$(pwd)\"; "
                 "for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> '");
    script.write(recordFile.toUtf8());
    script.write("'\n");
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeUser);
    return python;
}

inline QList<Run> runs(const QString &recordFile)
{
    QFile file(recordFile);
    QList<Run> result;
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        QStringList fields = line.split(QChar(0x1F));
        Run run;
        run.dataDir = fields.takeFirst();
        run.workingDir = fields.takeFirst();
        run.arguments = fields;
        result.append(run);
    }
    return result;
}

} // namespace recording_interpreter
