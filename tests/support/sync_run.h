#pragma once

// One synchronisation as the sync tests see it, and the file helpers they share.

#include "remote_api.h"
#include "stdout_capture.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace sync_run {

// What one synchronisation did: its result (none when it threw), the text of
// what it threw, and what it wrote to stdout.
struct Outcome {
    std::optional<bool> result;
    std::string error;
    std::string out;
};

inline Outcome run(const QString &event, const QString &python = {}, const QString &script = {})
{
    Outcome outcome;
    outcome.out = test_support::capture_stdout([&] {
        try {
            outcome.result = remote_api::sync_remote_event(event, python, script);
        } catch (const std::runtime_error &error) {
            outcome.error = error.what();
        }
    });
    return outcome;
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture file %s", qPrintable(path));
}

} // namespace sync_run
