#pragma once

// What a synchronisation test stands on: a fresh temporary root holding the
// data folder, start-up done for it as a development run from that root, and
// the web calls on and going to a local server; and a shell script standing in
// for the worker interpreter.

#include "support/local_server.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

namespace test_support {

class SyncFixture
{
public:
    // Elsewhere: no local server; the test points the web calls itself.
    enum class Web { LocalServer, Elsewhere };

    // The data folder lies at data_below_root below the root ("data",
    // "outer/inner/data").
    explicit SyncFixture(const QString &data_below_root = QStringLiteral("data"), Web web = Web::LocalServer);
    SyncFixture(const SyncFixture &) = delete;
    SyncFixture &operator=(const SyncFixture &) = delete;

    // A fresh root and server, and start-up for them; each test's init. A root
    // that cannot be made ends the test run.
    void begin();
    // The server goes first, then the root; each test's cleanup.
    void end();

    QString root(const QString &relative = {}) const;
    // The data folder, "/" and relative; data_folder() without the "/".
    QString data(const QString &relative = {}) const;
    QString data_folder() const;
    // The local server of Web::LocalServer, between begin() and end().
    LocalServer &server() const;
    // Has the local server answer every event-detail request with answer
    // ("{base}" standing for its address) and each "/selfie/NAME" with
    // "jpeg NAME"; anything else with 404.
    void serve_event(const std::string &answer) const;

private:
    QString data_below_root;
    Web web;
    std::optional<QTemporaryDir> temporary_root;
    std::unique_ptr<LocalServer> local_server;
};

// A shell script in a temporary folder of its own, outside any root a test
// watches, that the synchronisation runs as the worker interpreter.
class StandInInterpreter
{
public:
    // A script that cannot be written ends the test run.
    explicit StandInInterpreter(const QByteArray &script);

    QString path() const { return program; }
    // A file beside the script, where it may record its runs.
    QString beside(const QString &name) const { return folder.filePath(name); }

private:
    QTemporaryDir folder;
    QString program;
};

} // namespace test_support
