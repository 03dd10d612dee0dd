#pragma once

// Reading and writing whole files in tests and benchmarks. A write or read
// that must succeed and does not ends the run at once: nothing checked or
// measured after it would mean anything.

#include <QByteArray>
#include <QString>

namespace test_support {

// The file's bytes, or "<missing>" when it cannot be read, so that a missing
// file never compares equal to an empty one.
QByteArray file_bytes(const QString &path);

// The file's bytes; a file that cannot be read ends the run.
QByteArray read_file(const QString &path);

// Writes the file whole into a folder that exists, replacing what it held.
void write_file(const QString &path, const QByteArray &bytes);

// Adds the bytes at the file's end, making the file when there is none.
void append_to_file(const QString &path, const QByteArray &bytes);

// Writes a fixture file, making its folders first.
void write_fixture(const QString &path, const QByteArray &bytes);

// The same for a script that its owner may run.
void write_script_fixture(const QString &path, const QByteArray &text);

// A folder, or a link to one.
bool is_folder(const QString &path);

} // namespace test_support
