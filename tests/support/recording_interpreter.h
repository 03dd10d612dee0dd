#pragma once

// The recording interpreter (tests/helpers/recording_interpreter.cpp) stands
// in for the worker interpreter: each run writes, to the file named by
// KESTRION_RECORD_FILE, how it was started.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace recording_interpreter {

struct Record {
    QStringList arguments;
    QJsonObject environment;
    QString working_folder;
    bool go_seen = false;
};

inline Record read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the record " + path.toStdString());
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    Record record;
    for (const QJsonValue &argument : object.value(QStringLiteral("arguments")).toArray())
        record.arguments << argument.toString();
    record.environment = object.value(QStringLiteral("environment")).toObject();
    record.working_folder = object.value(QStringLiteral("working_folder")).toString();
    record.go_seen = object.value(QStringLiteral("go_seen")).toBool();
    return record;
}

// Puts a copy of the recorder at the given interpreter path.
inline bool install(const QString &interpreter)
{
    QFile::remove(interpreter);
    return QDir().mkpath(QFileInfo(interpreter).path())
        && QFile::copy(QStringLiteral(RECORDING_INTERPRETER), interpreter);
}

} // namespace recording_interpreter
