#pragma once

// The HTML pages of the web application. Everything a client typed is escaped.

#include "event_store.h"

#include <cstddef>
#include <string>
#include <vector>

namespace webapp {

// What the guest typed, kept when a registration is refused, and why it was.
struct RegistrationForm {
    std::string name;
    std::string email;
    std::string problem;
};

std::string html_escape(const std::string &text);

std::string index_page(const std::vector<Event> &events);
// The browser refuses a photo larger than max_photo_bytes before sending it.
std::string register_page(const Event &event, std::size_t max_photo_bytes, const RegistrationForm &form = {});
std::string registered_page(const Event &event, const Guest &guest);
std::string dashboard_page(const Event &event);

} // namespace webapp
