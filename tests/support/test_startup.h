#pragma once

// Sets what start-up would read, as a fresh start of the program in the given
// environment would, so one test process can build windows for many set-ups.

#include "base/launcher_settings.h"
#include "base/paths.h"
#include "base/remote_api.h"

#include <QProcessEnvironment>
#include <QString>

namespace test_startup {

// Environment entries as "NAME=value"; names not listed are not set.
inline QProcessEnvironment environment(const QStringList &entries)
{
    QProcessEnvironment env;
    for (const QString &entry : entries) {
        const qsizetype eq = entry.indexOf(u'=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

// Only the data locations, as start-up computes them for a development run
// whose project folder is projectDir; the web settings stay as they are.
inline void locate(const QProcessEnvironment &env, const QString &projectDir)
{
    paths::RunContext context;
    context.own_files_dir = projectDir;
    context.environment = env;
    paths::init_locations(paths::compute_locations(context));
}

// The same with the given data folder.
inline void useDataFolder(const QString &dataDir, const QString &projectDir)
{
    locate(environment({QStringLiteral("KESTRION_DATA_DIR=") + dataDir}), projectDir);
}

// A development run whose project folder is projectDir.
inline void start(const QProcessEnvironment &env, const QString &projectDir)
{
    locate(env, projectDir);
    remote_api::init_settings(remote_api::settings_from_environment(env));
    launcher_settings::init_web_app_url(launcher_settings::web_app_url_from_environment(env));
}

// The usual set-up of the window tests: the given data folder, web calls off.
inline void startOffline(const QString &dataDir, const QString &projectDir)
{
    start(environment({QStringLiteral("KESTRION_DATA_DIR=") + dataDir, QStringLiteral("KESTRION_REMOTE_SYNC=0")}),
          projectDir);
}

} // namespace test_startup
