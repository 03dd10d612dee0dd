#pragma once

// The HTML pages of the web application. Everything a client typed is escaped.

#include "event_store.h"

#include <string>
#include <vector>

namespace webapp {

std::string html_escape(const std::string &text);

std::string index_page(const std::vector<Event> &events);
std::string register_page(const Event &event);
std::string registered_page(const Event &event, const Guest &guest);
std::string dashboard_page(const Event &event);

} // namespace webapp
