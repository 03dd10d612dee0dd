#pragma once

// The stand-in web application: the operator API, the registration page, the
// event dashboard and the stored images, served from one data folder.

#include "event_store.h"

#include <cstddef>
#include <filesystem>

namespace httplib {
class Server;
}

namespace webapp {

struct WebAppOptions {
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

class WebApp
{
public:
    explicit WebApp(std::filesystem::path data_dir, WebAppOptions options = {});

    // Adds the sample events when the data folder holds none. True when it seeded.
    bool seed_if_empty() { return events.seed_if_empty(); }

    // The server's body limit and error replies are set here too.
    void register_routes(httplib::Server &server);

private:
    void set_error_replies(httplib::Server &server);
    void route_operator_api(httplib::Server &server);
    void route_guest_pages(httplib::Server &server);
    void route_images(httplib::Server &server);
    // The largest selfie that still fits the body limit with the form around it.
    std::size_t max_photo_bytes() const;

    EventStore events;
    WebAppOptions options;
};

} // namespace webapp
