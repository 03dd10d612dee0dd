#include "base/launcher_settings.h"

#include "base/json_text.h"
#include "base/remote_api.h"

using namespace Qt::StringLiterals;

namespace launcher_settings {

namespace {

QString pageBaseUrl;

} // namespace

std::string watch_file_text(const QString &folder)
{
    QString value = folder;
    value.replace(u'\\', u'/');
    return "{\"folder\": " + json_text::string_value(value) + "}";
}

QString web_app_url_from_environment(const QProcessEnvironment &environment)
{
    return platform::variable_or(environment, u"KESTRION_WEB_URL"_s, remote_api::default_web_app_url());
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
