/*
 * Builds whole HTML pages as strings from the events handed in, and keeps no state between calls.
 * Each public page function assembles a body and passes it to page(), which adds the head and the
 * styles. Text taken from events, guests and forms goes through html_escape exactly once, at the
 * point where it is joined to markup.
 */
#include "pages.h"

#include <map>

namespace webapp {

namespace {

// Readable on a phone: the page is laid out at the device's width, and long
// names and addresses wrap instead of widening it.
constexpr const char *STYLE =
    "body{font-family:sans-serif;font-size:18px;line-height:1.4;margin:0 auto;padding:1em;max-width:48em;"
    "overflow-wrap:anywhere}"
    "h1{font-size:1.6em}h2{font-size:1.25em}"
    "label{display:block;font-weight:bold}"
    "input,button{font:inherit;font-weight:normal;box-sizing:border-box;width:100%;max-width:24em;margin-top:.25em;padding:.5em}"
    "button{width:auto;padding:.5em 1.5em}"
    ".problem{border-left:4px solid #b00020;background:#fdecee;padding:.5em .75em}"
    "img{width:96px;height:96px;object-fit:cover;border:1px solid #ccc}"
    "table{border-collapse:collapse;width:100%}td,th{padding:4px 10px;text-align:left;vertical-align:top}"
    "figure{display:inline-block;margin:4px}figcaption{font-size:.8em}"
    "@media (max-width:600px){table,tbody,tr,td{display:block}tr:first-child{display:none}"
    "tr{border-top:1px solid #ccc;padding:.5em 0}td{padding:2px 0}}";

// The title is escaped here, so callers pass it raw; the body is inserted as it is, so callers
// must have escaped its text. With refresh the browser reloads the page every five seconds, which
// would discard a half-filled form, so only the dashboard asks for it.
std::string page(const std::string &title, const std::string &body, bool refresh = false)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        + std::string(refresh ? "<meta http-equiv=\"refresh\" content=\"5\">\n" : "") + "<title>"
        + html_escape(title) + "</title>\n<style>" + STYLE + "</style>\n</head>\n<body>\n" + body
        + "</body>\n</html>\n";
}

std::string image(const std::string &folder, const Event &event, const std::string &file, const std::string &alt)
{
    // The folder is inserted unescaped and must be a literal from this code. Slug and file are
    // escaped for HTML but not percent-encoded, so they must already be fit for a URL path.
    return "<img src=\"/" + folder + "/" + html_escape(event.slug) + "/" + html_escape(file) + "\" alt=\""
        + html_escape(alt) + "\">";
}

} // namespace

std::string html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input means the & of a replacement is not escaped again: "<b>&" becomes
    // "&lt;b&gt;&amp;". Escaping both kinds of quote makes the result usable inside attribute
    // values. Bytes of UTF-8 characters pass through unchanged.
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

std::string register_page(const Event &event, std::size_t max_photo_bytes, const RegistrationForm &form)
{
    // The script compares with the exact byte limit, while the message shows whole megabytes
    // rounded down: 10485760 gives 10, and a limit of 1.5 MB would read as 1.
    const std::string limit = std::to_string(max_photo_bytes);
    const std::string megabytes = std::to_string(max_photo_bytes / (1024 * 1024));
    // The problem paragraph is always there, so the size check below can fill it.
    const std::string problem = "<p id=\"problem\" class=\"problem\" role=\"alert\""
        + std::string(form.problem.empty() ? " hidden>" : ">") + html_escape(form.problem) + "</p>\n";
    // The form is filled with the name and e-mail from the given form, so a refused visitor need
    // not retype them; the photo has to be chosen again. The script stands after the form because
    // it looks the form up as soon as it runs. Only the two numbers are inserted into it, since
    // html_escape is not meant for text inside a script.
    return page("Register for " + event.name,
                "<h1>Register for " + html_escape(event.name) + "</h1>\n" + problem
                    + "<form method=\"post\" action=\"/register?event=" + html_escape(event.slug)
                    + "\" enctype=\"multipart/form-data\">\n"
                      "<p><label>Name <input type=\"text\" name=\"name\" required maxlength=\"100\" "
                      "autocomplete=\"name\" value=\""
                    + html_escape(form.name)
                    + "\"></label></p>\n"
                      "<p><label>E-mail <input type=\"email\" name=\"email\" required autocomplete=\"email\" "
                      "value=\""
                    + html_escape(form.email)
                    + "\"></label></p>\n"
                      "<p><label>Selfie <input type=\"file\" name=\"selfie\" accept=\"image/*\" capture=\"user\" "
                      "required></label></p>\n"
                      "<p><button type=\"submit\">Register</button></p>\n</form>\n"
                      "<script>\n"
                      "document.querySelector('form').addEventListener('submit', function (event) {\n"
                      "  var photo = this.elements.selfie.files[0];\n"
                      "  if (photo && photo.size > "
                    + limit
                    + ") {\n"
                      "    event.preventDefault();\n"
                      "    var problem = document.getElementById('problem');\n"
                      "    problem.textContent = 'This photo is larger than "
                    + megabytes
                    + " MB; please choose a smaller one.';\n"
                      "    problem.hidden = false;\n"
                      "  }\n"
                      "});\n"
                      "</script>\n");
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
    // Progress is absent until some has been set. Both branches write the same id, so the
    // paragraph can be found either way. The guest count shown here is the posted one and may
    // differ from the number of guests listed below.
    if (event.progress) {
        const Progress &progress = *event.progress;
        body += "<p id=\"progress\">Processed: " + std::to_string(progress.processed)
            + " &middot; Matches: " + std::to_string(progress.matches) + " &middot; Guests: " + std::to_string(progress.guests)
            + " <small>(posted " + html_escape(progress.received_at) + ")</small></p>\n";
    } else {
        body += "<p id=\"progress\">No progress posted yet.</p>\n";
    }

    // Grouping once saves a search through all matches for each table row. The map holds pointers
    // into event.matches, which stays unchanged while the page is built.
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
        // For a guest without matches the lookup inserts an empty list, so the cell stays blank.
        // Names must be equal to the byte: a match whose guest has no row here is not shown.
        for (const Match *match : by_guest[guest.name]) {
            // The stored file name forms the address, and the uploader's own name serves only as
            // caption and alternative text.
            body += "<figure>" + image("matches", event, match->file, match->original_name) + "<figcaption>"
                + html_escape(match->original_name) + "</figcaption></figure>";
        }
        body += "</td></tr>\n";
    }
    body += "</table>\n<p><a href=\"/register?event=" + html_escape(event.slug) + "\">Registration page</a></p>\n";
    return page(event.name + " dashboard", body, true);
}

} // namespace webapp
