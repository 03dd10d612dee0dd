#include "web_app.h"

#include "pages.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <iostream>
#include <limits>
#include <regex>

namespace webapp {

using nlohmann::json;

namespace {

constexpr const char *JSON_TYPE = "application/json";
constexpr const char *HTML_TYPE = "text/html; charset=utf-8";

void reply_error(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), JSON_TYPE);
}

// Every handler runs through here, so a refusal or a fault becomes a short JSON answer.
template <typename Handler>
httplib::Server::Handler answering_errors_as_json(Handler handler)
{
    return [handler](const httplib::Request &req, httplib::Response &res) {
        try {
            handler(req, res);
        } catch (const RequestError &error) {
            reply_error(res, error.status, error.what());
        } catch (const std::exception &error) {
            std::cerr << "kestrion-webapp: " << req.method << ' ' << req.path << " failed: " << error.what() << '\n';
            reply_error(res, 500, "internal error");
        }
    };
}

// The address this request reached the server at, for absolute links.
std::string base_url(const httplib::Request &req)
{
    static const std::regex host_pattern(R"(^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)");
    const std::string host = req.get_header_value("Host");
    if (std::regex_match(host, host_pattern))
        return "http://" + host;
    const bool v6 = req.local_addr.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + req.local_addr + "]" : req.local_addr) + ":" + std::to_string(req.local_port);
}

json body_object(const httplib::Request &req)
{
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw RequestError(400, "body is not JSON");
    if (!body.is_object())
        throw RequestError(400, "body must be a JSON object");
    return body;
}

std::string text_member(const json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        throw RequestError(400, std::string(key) + " is missing");
    if (!it->is_string())
        throw RequestError(400, std::string(key) + " must be text");
    return it->get<std::string>();
}

std::int64_t count_member(const json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        throw RequestError(400, std::string(key) + " is missing");
    const bool fits = it->is_number_integer()
        && (it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                                     : it->get<std::int64_t>() >= 0);
    if (!fits)
        throw RequestError(400, std::string(key) + " must be a whole number, 0 or more");
    return it->get<std::int64_t>();
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void require_multipart(const httplib::Request &req)
{
    if (!req.is_multipart_form_data())
        throw RequestError(400, "the form must be sent as multipart/form-data");
}

std::string form_field(const httplib::Request &req, const char *key)
{
    if (!req.has_file(key))
        throw RequestError(400, std::string(key) + " is missing");
    return req.get_file_value(key).content;
}

std::string event_param(const httplib::Request &req)
{
    if (!req.has_param("event"))
        throw RequestError(400, "event is missing");
    return req.get_param_value("event");
}

json guest_json(const httplib::Request &req, const Event &event, const Guest &guest)
{
    return {{"name", guest.name},
            {"email", guest.email},
            {"created_at", guest.created_at},
            {"selfieUrl", base_url(req) + "/selfies/" + event.slug + "/" + guest.selfie}};
}

const char *status_text(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "address too long";
    default: return "request refused";
    }
}

} // namespace

WebApp::WebApp(std::filesystem::path data_dir, WebAppOptions options)
    : events(std::move(data_dir)), options(options)
{
}

void WebApp::register_routes(httplib::Server &server)
{
    server.set_payload_max_length(options.max_body_bytes);
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        reply_error(res, 500, "internal error");
    });

    server.Get("/api/operator/events", answering_errors_as_json([this](const httplib::Request &, httplib::Response &res) {
        res.set_content(json{{"events", events.slugs()}}.dump(), JSON_TYPE);
    }));

    server.Get("/api/operator/event/(.+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const Event event = events.event(req.matches[1]);
        json guests = json::array();
        for (const Guest &guest : event.guests)
            guests.push_back(guest_json(req, event, guest));
        const json record{{"slug", event.slug}, {"name", event.name}, {"created_at", event.created_at}};
        res.set_content(json{{"event", record}, {"guests", guests}}.dump(), JSON_TYPE);
    }));

    server.Post("/api/operator/reset-guest", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const json body = body_object(req);
        const std::size_t removed = events.reset_guest(text_member(body, "event"), text_member(body, "guest"));
        res.set_content(json{{"ok", true}, {"removed", removed}}.dump(), JSON_TYPE);
    }));

    server.Post("/api/operator/match", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        require_multipart(req);
        const std::string event = form_field(req, "event");
        const std::string guest = form_field(req, "guest");
        if (!req.has_file("file"))
            throw RequestError(400, "file is missing");
        const httplib::MultipartFormData file = req.get_file_value("file");
        const Match match = events.add_match(event, guest, file.filename, file.content);
        res.set_content(json{{"ok", true}, {"file", match.file}}.dump(), JSON_TYPE);
    }));

    server.Post("/api/operator/status", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const json body = body_object(req);
        const std::string event = text_member(body, "event");
        const Progress progress{count_member(body, "processed"), count_member(body, "matches"),
                                count_member(body, "guests"), {}};
        events.set_progress(event, progress);
        res.set_content(json{{"ok", true}}.dump(), JSON_TYPE);
    }));

    server.Get("/", answering_errors_as_json([this](const httplib::Request &, httplib::Response &res) {
        std::vector<Event> all;
        for (const std::string &slug : events.slugs())
            all.push_back(events.event(slug));
        res.set_content(index_page(all), HTML_TYPE);
    }));

    server.Get("/register", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        res.set_content(register_page(events.event(event_param(req))), HTML_TYPE);
    }));

    server.Post("/register", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const std::string slug = event_param(req);
        const Event before = events.event(slug);
        require_multipart(req);
        if (!req.has_file("selfie"))
            throw RequestError(400, "selfie is missing");
        const Guest guest = events.add_guest(slug, trimmed(form_field(req, "name")),
                                             trimmed(form_field(req, "email")), req.get_file_value("selfie").content);
        res.status = 201;
        res.set_content(registered_page(before, guest), HTML_TYPE);
    }));

    server.Get("/event/(.+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        res.set_content(dashboard_page(events.event(req.matches[1])), HTML_TYPE);
    }));

    server.Get("/selfies/([^/]+)/([^/]+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const auto bytes = events.selfie_bytes(req.matches[1], req.matches[2]);
        if (!bytes)
            throw RequestError(404, "unknown selfie");
        res.set_content(*bytes, "image/jpeg");
    }));

    server.Get("/matches/([^/]+)/([^/]+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        const auto bytes = events.match_bytes(req.matches[1], req.matches[2]);
        if (!bytes)
            throw RequestError(404, "unknown photo");
        res.set_content(*bytes, "image/jpeg");
    }));
}

} // namespace webapp
