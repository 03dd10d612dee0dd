/*
 * Turns facts about the running program into the full set of folder and file paths, keeps one copy
 * for the process and creates the folders on disk. The result of running_context feeds
 * compute_locations, whose result init_locations stores. Both locations and ensure_data_dirs read
 * that stored copy, so init_locations has to run before either.
 */
#include "base/paths.h"

#include "base/files.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace paths {

namespace {

// Holds empty paths until init_locations assigns it.
Locations current;

} // namespace

Locations compute_locations(const RunContext &context)
{
    using platform::join;
    const platform::Os os = context.os;
    Locations locations;
    locations.os = os;
    locations.IS_FROZEN = context.packaged;
    // A packaged run with C:\Apps\K\bin\k.exe gets C:\Apps\K\bin here and C:\Apps\K as
    // PROJECT_DIR; a development run uses own_files_dir for both.
    locations.SCRIPT_DIR = locations.IS_FROZEN ? platform::directory_part(os, context.executable_path) : context.own_files_dir;
    locations.PROJECT_DIR = locations.IS_FROZEN ? platform::directory_part(os, locations.SCRIPT_DIR) : locations.SCRIPT_DIR;
    locations.DEFAULT_DATA_DIR = locations.IS_FROZEN
        ? join(os, platform::variable_or(context.environment, u"LOCALAPPDATA"_s, locations.PROJECT_DIR), u"Kestrion"_s)
        : locations.PROJECT_DIR;
    // The variable replaces the default as a whole: no Kestrion folder is appended to its value.
    locations.DATA_DIR = platform::variable_or(context.environment, u"KESTRION_DATA_DIR"_s, locations.DEFAULT_DATA_DIR);
    locations.CACHE_DIR = join(os, locations.DATA_DIR, u"cache"_s);
    locations.EVENTS_DIR = join(os, locations.CACHE_DIR, u"events"_s);
    locations.STATE_DIR = join(os, locations.DATA_DIR, u"state"_s);
    locations.STATUS_FILE = join(os, locations.STATE_DIR, u"ai_status.json"_s);
    locations.WATCH_FILE = join(os, locations.STATE_DIR, u"watch_folder.json"_s);
    locations.LOGS_DIR = join(os, locations.DATA_DIR, u"logs"_s);
    locations.WORKER_LOG_FILE = join(os, locations.LOGS_DIR, u"worker.log"_s);
    return locations;
}

RunContext running_context(const QProcessEnvironment &environment)
{
    RunContext context;
    context.executable_path = platform::running_executable_path();
    context.environment = environment;
    const QString marker = platform::join(
        platform::HOST, platform::directory_part(platform::HOST, context.executable_path), QString::fromUtf8(BUILD_TREE_MARKER));
    context.packaged = !QFileInfo::exists(marker);
    // Stays empty in a packaged run, where compute_locations does not read it.
    if (!context.packaged)
        context.own_files_dir = QDir::toNativeSeparators(QDir::cleanPath(QString::fromUtf8(KESTRION_SOURCE_DIR)));
    return context;
}

void init_locations(const Locations &locations)
{
    current = locations;
}

// The reference is to the stored copy itself, so a later init_locations would change what its
// holders see.
const Locations &locations()
{
    return current;
}

QString ensure_data_dirs()
{
    // The data folder is the operator's, links on the way included; the tree
    // inside it is the launcher's own.
    files::make_folder(current.DATA_DIR);
    // A parent comes before its child: EVENTS_DIR lies inside CACHE_DIR.
    files::make_own_folder(current.CACHE_DIR);
    files::make_own_folder(current.EVENTS_DIR);
    files::make_own_folder(current.STATE_DIR);
    files::make_own_folder(current.LOGS_DIR);
    return current.DATA_DIR;
}

} // namespace paths
