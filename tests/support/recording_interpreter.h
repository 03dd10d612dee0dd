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
#include <QTest>

#include <optional>
#include <stdexcept>

namespace recording_interpreter {

struct Record {
    QStringList arguments;
    QJsonObject environment;
    QString working_folder;
    bool go_seen = false;
};

inline Record parse(const QByteArray &text)
{
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    Record record;
    for (const QJsonValue &argument : object.value(QStringLiteral("arguments")).toArray())
        record.arguments << argument.toString();
    record.environment = object.value(QStringLiteral("environment")).toObject();
    record.working_folder = object.value(QStringLiteral("working_folder")).toString();
    record.go_seen = object.value(QStringLiteral("go_seen")).toBool();
    return record;
}

// The record of a run that has ended.
inline Record read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the record " + path.toStdString());
    return parse(file.readAll());
}

// The record of a run that goes on, once it can be read; none when it did not
// come in time. On Windows a record that has just appeared can refuse to open
// for a moment: the rename that put it there holds it with delete access until
// it closes its handle, and a reader that shares no deletion is turned away.
inline std::optional<Record> wait_for(const QString &path, int timeoutMs)
{
    std::optional<Record> record;
    const bool came = QTest::qWaitFor(
        [&] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            record = parse(file.readAll());
            return true;
        },
        timeoutMs);
    return came ? record : std::nullopt;
}

// Puts a copy of the recorder at the given interpreter path.
inline bool install(const QString &interpreter)
{
    QFile::remove(interpreter);
    return QDir().mkpath(QFileInfo(interpreter).path())
        && QFile::copy(QStringLiteral(RECORDING_INTERPRETER), interpreter);
}

} // namespace recording_interpreter
