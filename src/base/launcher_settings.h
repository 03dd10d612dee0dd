#pragma once

// The launcher's own settings and the file it writes, apart from its window.

#include <QProcessEnvironment>
#include <QString>

#include <string>

namespace launcher_settings {

// Pure: the page base address as start-up reads it, unchanged (no "/" removed).
QString web_app_url_from_environment(const QProcessEnvironment &environment);

// Start-up sets it once; the page buttons read it afterwards.
void init_web_app_url(const QString &url);
const QString &web_app_url();

// Pure: the watch file's one line for a photo folder, each backslash turned into "/".
std::string watch_file_text(const QString &folder);

} // namespace launcher_settings
