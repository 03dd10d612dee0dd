// kestrion-webapp: the stand-in web application for development and demos.

#include "web_app.h"

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr const char *USAGE =
    "usage: kestrion-webapp --data DIR [--host ADDRESS] [--port PORT]\n"
    "       kestrion-webapp --sample-photos DIR\n"
    "Serves the events kept in DIR (seeded with sample events when it holds none),\n"
    "on 127.0.0.1 and port 8080 unless told otherwise; port 0 picks a free port.\n"
    "The first line written is the base URL. --sample-photos writes event photos\n"
    "that show some of the seeded guests, and exits.\n";

int usage_error(const std::string &message)
{
    // The message goes to standard error, which keeps standard output free for the base URL.
    std::cerr << "kestrion-webapp: " << message << '\n' << USAGE;
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string data_dir;
    std::string samples_dir;
    std::string host = "127.0.0.1";
    int port = 8080;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << USAGE;
            return 0;
        }
        // Every option except help takes a value, so this check comes before the name is looked
        // at. An unknown option in last place is therefore reported as lacking a value.
        if (i + 1 >= argc)
            return usage_error("missing value after " + std::string(option));
        const std::string value = argv[++i];
        if (option == "--data") {
            data_dir = value;
        } else if (option == "--sample-photos") {
            samples_dir = value;
        } else if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            char *end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // An empty value needs its own test, because strtol would yield 0 with end at the
            // terminator and pass for port 0. Text such as "80x" leaves end on the x.
            if (value.empty() || *end != '\0' || number < 0 || number > 65535)
                return usage_error("not a port: " + value);
            port = static_cast<int>(number);
        } else {
            return usage_error("unknown option " + std::string(option));
        }
    }

    try {
        // Writing samples takes precedence over serving and needs no --data.
        if (!samples_dir.empty()) {
            webapp::write_sample_photos(samples_dir);
            std::cout << "Wrote sample photos to " << samples_dir << std::endl;
            return 0;
        }
        if (data_dir.empty())
            return usage_error("--data is required");

        webapp::WebApp app(data_dir);
        app.seed_if_empty();
        httplib::Server server;
        app.register_routes(server);
        // Binding is separate from listening so that the real port is known before the URL is
        // printed. Both ways of failing end up as a negative port.
        if (port == 0)
            port = server.bind_to_any_port(host);
        else if (!server.bind_to_port(host, port))
            port = -1;
        if (port < 0) {
            std::cerr << "kestrion-webapp: cannot listen on " << host << '\n';
            return 1;
        }
        const bool v6 = host.find(':') != std::string::npos;
        // std::endl flushes, so a program reading this through a pipe gets the URL before the next
        // call blocks.
        std::cout << "http://" << (v6 ? "[" + host + "]" : host) << ':' << port << std::endl;
        std::cout << "Serving the events in " << data_dir << "; Ctrl-C stops." << std::endl;
        return server.listen_after_bind() ? 0 : 1;
    } catch (const std::exception &error) {
        std::cerr << "kestrion-webapp: " << error.what() << '\n';
        return 1;
    }
}
