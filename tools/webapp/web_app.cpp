/*
 * Answers the HTTP requests of the web application by turning each one into calls on the event
 * store and the store's results into JSON, HTML or image bytes. The small helpers at the top check
 * input and throw RequestError with a status and a message. Route handlers let that error travel
 * up to the wrapper around them, which writes the reply, except for the registration form, which
 * catches it to show the form again. Handlers share the store and the options through the captured
 * WebApp, so that object must outlive the server and stay where it is.
 */
#include "web_app.h"

#include "pages.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
    // The handler is copied into the closure because the server keeps the closure long after the
    // registering call has returned.
    return [handler](const httplib::Request &req, httplib::Response &res) {
        try {
            handler(req, res);
        } catch (const RequestError &error) {
            reply_error(res, error.status, error.what());
        } catch (const std::exception &error) {
            // The cause goes to the error log only; the client gets a fixed text, so internal
            // details stay out of the reply.
            std::cerr << "kestrion-webapp: " << req.method << ' ' << req.path << " failed: " << error.what() << '\n';
            reply_error(res, 500, "internal error");
        }
    };
}

// The address this request reached the server at, for absolute links.
std::string base_url(const httplib::Request &req)
{
    // Accepts a name, an IPv4 address or a bracketed IPv6 address, each with an optional port,
    // such as "[::1]:8080". A Host header of another shape, or none, falls through to the socket's
    // own address.
    static const std::regex host_pattern(R"(^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)");
    const std::string host = req.get_header_value("Host");
    if (std::regex_match(host, host_pattern))
        return "http://" + host;
    const bool v6 = req.local_addr.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + req.local_addr + "]" : req.local_addr) + ":" + std::to_string(req.local_port);
}

json body_object(const httplib::Request &req)
{
    // With exceptions turned off, bad input yields a discarded value. A thrown parse error would
    // reach the wrapper as a plain exception and answer 500 instead of 400.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw RequestError(400, "body is not JSON");
    if (!body.is_object())
        throw RequestError(400, "body must be a JSON object");
    return body;
}

std::string text_member(const json &body, const char *key)
{
    // A member set to null counts as missing; an empty string passes and is left to the caller.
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
    // The parser stores non-negative integers as unsigned, so their upper bound is checked before
    // the conversion to signed: 9223372036854775808 is refused rather than turning negative.
    // Negative numbers take the other branch and fail there, and 3.0 is refused because it is a
    // floating-point value.
    const bool fits = it->is_number_integer()
        && (it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                                     : it->get<std::int64_t>() >= 0);
    if (!fits)
        throw RequestError(400, std::string(key) + " must be a whole number, 0 or more");
    return it->get<std::int64_t>();
}

std::string trimmed(const std::string &text)
{
    // For "  Ana " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
    // remain. Text of nothing but whitespace returns early, as substr would throw on npos.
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
    // The library files every multipart part under "files", plain text fields included, hence
    // has_file for a text field.
    if (!req.has_file(key))
        throw RequestError(400, std::string(key) + " is missing");
    return req.get_file_value(key).content;
}

// A text field of a form as sent, empty when it is not there.
std::string typed_field(const httplib::Request &req, const char *key)
{
    return req.is_multipart_form_data() && req.has_file(key) ? req.get_file_value(key).content : std::string();
}

// A browser sends the file field with an empty file name when nothing was chosen.
std::string chosen_selfie(const httplib::Request &req)
{
    if (!req.is_multipart_form_data())
        throw RequestError(400, "Please send the form from the registration page.");
    if (!req.has_file("selfie"))
        throw RequestError(400, "Please choose a selfie.");
    const httplib::MultipartFormData selfie = req.get_file_value("selfie");
    // Both must be empty to mean "nothing chosen". An empty file that has a name goes on to the
    // store.
    if (selfie.content.empty() && selfie.filename.empty())
        throw RequestError(400, "Please choose a selfie.");
    return selfie.content;
}

std::string event_param(const httplib::Request &req)
{
    // Read as a request parameter, not a multipart part, so showing the form and sending it name
    // the event in the same way.
    if (!req.has_param("event"))
        throw RequestError(400, "event is missing");
    return req.get_param_value("event");
}

json guest_json(const httplib::Request &req, const Event &event, const Guest &guest)
{
    // The link must keep the shape of the /selfies/ route, event slug and then file, or it would
    // not lead back to the image.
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

// Inside the parentheses, options is the parameter; outside, it is the member.
WebApp::WebApp(std::filesystem::path data_dir, WebAppOptions options)
    : events(std::move(data_dir)), options(options)
{
}

// Call this before the server starts listening, and keep this object alive as long as the server
// can run handlers.
void WebApp::register_routes(httplib::Server &server)
{
    set_error_replies(server);
    route_operator_api(server);
    route_guest_pages(server);
    route_images(server);
}

std::size_t WebApp::max_photo_bytes() const
{
    // Sets aside 64 KiB for the rest of the form, but at most half the limit, so a small limit
    // cannot underflow. The default 16777216 leaves 16711680; a limit of 100000 leaves 50000.
    return options.max_body_bytes - std::min<std::size_t>(options.max_body_bytes / 2, 64 * 1024);
}

void WebApp::set_error_replies(httplib::Server &server)
{
    server.set_payload_max_length(options.max_body_bytes);
    // The handler type is spelled out to pick the overload that reports whether it handled the
    // reply.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        // The library also calls this for error statuses set by the routes. A reply that already
        // has a body is kept; otherwise the refused registration form would be replaced by JSON.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Catches what the route wrapper lets through, such as a thrown value not derived from
    // std::exception.
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        reply_error(res, 500, "internal error");
    });
}

void WebApp::route_operator_api(httplib::Server &server)
{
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
        // Braces evaluate left to right, so the first bad count is the one reported. All are
        // checked before the store is called, so a refused report changes no progress.
        const Progress progress{count_member(body, "processed"), count_member(body, "matches"),
                                count_member(body, "guests"), {}};
        events.set_progress(event, progress);
        res.set_content(json{{"ok", true}}.dump(), JSON_TYPE);
    }));
}

void WebApp::route_guest_pages(httplib::Server &server)
{
    server.Get("/", answering_errors_as_json([this](const httplib::Request &, httplib::Response &res) {
        std::vector<Event> all;
        for (const std::string &slug : events.slugs())
            all.push_back(events.event(slug));
        res.set_content(index_page(all), HTML_TYPE);
    }));

    server.Get("/register", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        res.set_content(register_page(events.event(event_param(req)), max_photo_bytes()), HTML_TYPE);
    }));

    // A refusal answers with the form again: what the guest typed, and one sentence on what to fix.
    server.Post("/register", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        // Looked up outside the try block: without an event there is no form to show again, so
        // this failure gets the wrapper's JSON answer.
        const Event event = events.event(event_param(req));
        RegistrationForm typed{typed_field(req, "name"), typed_field(req, "email"), {}};
        try {
            // The store gets trimmed text while the form keeps it as typed. The selfie check runs
            // before add_guest is entered, so a missing photo stores nothing.
            const Guest guest =
                events.add_guest(event.slug, trimmed(typed.name), trimmed(typed.email), chosen_selfie(req));
            res.status = 201;
            res.set_content(registered_page(event, guest), HTML_TYPE);
        } catch (const RequestError &refusal) {
            typed.problem = refusal.what();
            res.status = refusal.status;
            res.set_content(register_page(event, max_photo_bytes(), typed), HTML_TYPE);
        }
    }));

    server.Get("/event/(.+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        res.set_content(dashboard_page(events.event(req.matches[1])), HTML_TYPE);
    }));
}

void WebApp::route_images(httplib::Server &server)
{
    server.Get("/selfies/([^/]+)/([^/]+)", answering_errors_as_json([this](const httplib::Request &req, httplib::Response &res) {
        // The pattern allows exactly two segments without a slash, and an empty result from the
        // store becomes a 404.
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
