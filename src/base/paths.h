#pragma once

// Where the program finds its project folder and where it keeps its data.
// The locations are computed once at start-up and never change afterwards.

#include "base/platform.h"

#include <QProcessEnvironment>
#include <QString>

namespace paths {

// What the locations are computed from.
struct RunContext {
    bool packaged = false;        // a packaged run; otherwise a development run
    QString executable_path;      // full path of the running executable
    QString own_files_dir;        // development run: folder of the program's own files
    QProcessEnvironment environment;
    platform::Os os = platform::HOST;
};

struct Locations {
    bool IS_FROZEN = false;
    QString SCRIPT_DIR;
    QString PROJECT_DIR;
    QString DEFAULT_DATA_DIR;
    QString DATA_DIR;
    QString CACHE_DIR;
    QString EVENTS_DIR;
    QString STATE_DIR;
    QString STATUS_FILE;
    QString WATCH_FILE;
    QString LOGS_DIR;
    QString WORKER_LOG_FILE;
    platform::Os os = platform::HOST;
};

// Pure: the locations for a run; touches nothing on disk.
Locations compute_locations(const RunContext &context);

// The running program's own context in the given environment: an executable
// with the build tree's marker file beside it is a development run whose own
// files are the source tree; any other place (installed or copied) is a
// packaged run.
inline constexpr const char *BUILD_TREE_MARKER = "kestrion-build-tree";
RunContext running_context(const QProcessEnvironment &environment);

// Start-up sets the locations once; every unit reads them afterwards.
void init_locations(const Locations &locations);
const Locations &locations();

// Creates the data folder with every missing parent, then cache, cache/events,
// state and logs in it, and returns DATA_DIR. The first folder that cannot be
// made, or is a link (the data folder itself may be one), throws
// std::runtime_error; the folders made before it stay.
QString ensure_data_dirs();

} // namespace paths
