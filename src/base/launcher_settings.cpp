/*
 * Builds the watch file's JSON text and keeps one page address, empty until init_web_app_url
 * stores it, which web_app_url returns by reference.
 */
#include "base/launcher_settings.h"

#include "base/json_text.h"
#include "base/web_address.h"

using namespace Qt::StringLiterals;

namespace launcher_settings {

namespace {

QString pageBaseUrl;

} // namespace

std::string watch_file_text(const QString &folder)
{
    QString value = folder;
    // Done before quoting, since JSON would otherwise double each backslash: C:\a\b is written as
    // "C:/a/b".
    value.replace(u'\\', u'/');
    return "{\"folder\": " + json_text::string_value(value) + "}";
}

QString web_app_url_from_environment(const QProcessEnvironment &environment)
{
    return web_address::base_address_from_environment(environment);
}

void init_web_app_url(const QString &url)
{
    pageBaseUrl = url;
}

const QString &web_app_url()
{
    return pageBaseUrl;
}

} // namespace launcher_settings
