/*
 * Reads and writes whole files through QFile, ending the run with qFatal on failure, except in
 * file_bytes, which returns a marker instead. The writers all pass through write_with and differ
 * in open mode, in making folders first and in setting permissions afterwards.
 */
#include "support/file_contents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace test_support {

namespace {

void write_with(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode)
{
    QFile file(path);
    // A short count is a failure just as -1 is.
    if (!file.open(mode) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
}

} // namespace

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s: %s", qPrintable(path), qPrintable(file.errorString()));
    return file.readAll();
}

void write_file(const QString &path, const QByteArray &bytes)
{
    write_with(path, bytes, QIODevice::WriteOnly | QIODevice::Truncate);
}

void append_to_file(const QString &path, const QByteArray &bytes)
{
    write_with(path, bytes, QIODevice::WriteOnly | QIODevice::Append);
}

void write_fixture(const QString &path, const QByteArray &bytes)
{
    // The result is not needed here: without its folder the file cannot be opened, and write_file
    // ends the run.
    QDir().mkpath(QFileInfo(path).path());
    write_file(path, bytes);
}

void write_script_fixture(const QString &path, const QByteArray &text)
{
    write_fixture(path, text);
    // This replaces the whole permission set, so the owner's read and write must be named along
    // with execute.
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        qFatal("cannot make the fixture script %s runnable", qPrintable(path));
}

bool is_folder(const QString &path)
{
    return QFileInfo(path).isDir();
}

} // namespace test_support
