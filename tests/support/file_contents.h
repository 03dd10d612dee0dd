#pragma once

// Reading and writing whole files in tests.

#include <QByteArray>
#include <QString>

namespace test_support {

// The file's bytes, or "<missing>" when it cannot be read, so that a missing
// file never compares equal to an empty one.
QByteArray file_bytes(const QString &path);

// Writes a fixture file, making its folders first. A fixture that cannot be
// written ends the test run at once: nothing checked after it would mean anything.
void write_fixture(const QString &path, const QByteArray &bytes);

// The same for a script that its owner may run.
void write_script_fixture(const QString &path, const QByteArray &text);

} // namespace test_support
