#pragma once

// The web application's base address as start-up reads it, before the web
// link and the page buttons each take their own copy of it.

#include <QProcessEnvironment>
#include <QString>

namespace web_address {

// The build's default base address.
QString default_base_address();

// Pure: KESTRION_WEB_URL when it is set, even to an empty text, otherwise the
// default; unchanged.
QString base_address_from_environment(const QProcessEnvironment &environment);

} // namespace web_address
