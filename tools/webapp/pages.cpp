#include "pages.h"

#include <map>

namespace webapp {

namespace {

std::string page(const std::string &title, const std::string &body, bool refresh = false)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        + std::string(refresh ? "<meta http-equiv=\"refresh\" content=\"5\">\n" : "") + "<title>"
        + html_escape(title)
        + "</title>\n<style>body{font-family:sans-serif;margin:2em}img{width:64px;height:64px;"
          "image-rendering:pixelated;border:1px solid #ccc}td,th{padding:4px 10px;text-align:left}"
          "figure{display:inline-block;margin:4px}</style>\n</head>\n<body>\n"
        + body + "</body>\n</html>\n";
}

std::string image(const std::string &folder, const Event &event, const std::string &file, const std::string &alt)
{
    return "<img src=\"/" + folder + "/" + html_escape(event.slug) + "/" + html_escape(file) + "\" alt=\""
        + html_escape(alt) + "\">";
}

} // namespace

std::string html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string index_page(const std::vector<Event> &events)
{
    std::string body = "<h1>Events</h1>\n<ul>\n";
    for (const Event &event : events) {
        const std::string slug = html_escape(event.slug);
        body += "<li>" + html_escape(event.name) + ": <a href=\"/register?event=" + slug
            + "\">registration</a>, <a href=\"/event/" + slug + "\">dashboard</a></li>\n";
    }
    return page("Events", body + "</ul>\n");
}

std::string register_page(const Event &event)
{
    return page("Register for " + event.name,
                "<h1>Register for " + html_escape(event.name)
                    + "</h1>\n<form method=\"post\" action=\"/register?event=" + html_escape(event.slug)
                    + "\" enctype=\"multipart/form-data\">\n"
                      "<p><label>Name <input type=\"text\" name=\"name\" required maxlength=\"100\"></label></p>\n"
                      "<p><label>E-mail <input type=\"email\" name=\"email\" required></label></p>\n"
                      "<p><label>Selfie <input type=\"file\" name=\"selfie\" accept=\"image/jpeg\" "
                      "required></label></p>\n"
                      "<p><button type=\"submit\">Register</button></p>\n</form>\n");
}

std::string registered_page(const Event &event, const Guest &guest)
{
    return page("Registered",
                "<h1>Thank you, " + html_escape(guest.name) + "</h1>\n<p>You are registered for "
                    + html_escape(event.name) + ".</p>\n");
}

std::string dashboard_page(const Event &event)
{
    std::string body = "<h1>" + html_escape(event.name) + "</h1>\n<h2>Progress</h2>\n";
    if (event.progress) {
        const Progress &p = *event.progress;
        body += "<p id=\"progress\">Processed: " + std::to_string(p.processed)
            + " &middot; Matches: " + std::to_string(p.matches) + " &middot; Guests: " + std::to_string(p.guests)
            + " <small>(posted " + html_escape(p.received_at) + ")</small></p>\n";
    } else {
        body += "<p id=\"progress\">No progress posted yet.</p>\n";
    }

    std::map<std::string, std::vector<const Match *>> by_guest;
    for (const Match &match : event.matches)
        by_guest[match.guest].push_back(&match);

    body += "<h2>Guests (" + std::to_string(event.guests.size())
        + ")</h2>\n<table>\n<tr><th>Selfie</th><th>Name</th><th>E-mail</th><th>Registered</th>"
          "<th>Matched photos</th></tr>\n";
    for (const Guest &guest : event.guests) {
        body += "<tr><td>" + image("selfies", event, guest.selfie, guest.name) + "</td><td>"
            + html_escape(guest.name) + "</td><td>" + html_escape(guest.email) + "</td><td>"
            + html_escape(guest.created_at) + "</td><td>";
        for (const Match *match : by_guest[guest.name]) {
            body += "<figure>" + image("matches", event, match->file, match->original_name) + "<figcaption>"
                + html_escape(match->original_name) + "</figcaption></figure>";
        }
        body += "</td></tr>\n";
    }
    body += "</table>\n<p><a href=\"/register?event=" + html_escape(event.slug) + "\">Registration page</a></p>\n";
    return page(event.name + " dashboard", body, true);
}

} // namespace webapp
