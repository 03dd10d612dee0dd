/*
 * Picks the web application's base address from the environment, falling back on one fixed at
 * build time.
 */
#include "base/web_address.h"

#include "base/platform.h"

using namespace Qt::StringLiterals;

namespace web_address {

QString default_base_address()
{
    return QString::fromUtf8(KESTRION_DEFAULT_WEB_URL);
}

QString base_address_from_environment(const QProcessEnvironment &environment)
{
    // Trailing slashes stay on here; remote_api::settings_from_environment chops them before paths
    // are appended.
    return platform::variable_or(environment, u"KESTRION_WEB_URL"_s, default_base_address());
}

} // namespace web_address
