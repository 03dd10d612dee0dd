#pragma once

// One HTTP exchange at a time over libcurl, on a fresh handle each: no cookie,
// connection or credential outlives the exchange. curl stays out of this header.

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace http_client {

// A failed exchange; what() is the description for the failure line.
class Failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct FormField {
    std::string name;
    std::string value;
};

// A file part whose content is read from the open file while the exchange runs.
struct FilePart {
    std::string name;
    QString path;           // the file to send, opened before the request is made
    std::string file_name;  // the name the server sees
    std::string content_type;
};

struct Request {
    std::string url;
    // Bounds the connection set-up and each single wait for data, never the whole exchange.
    std::chrono::seconds wait_limit{30};
    std::optional<std::string> json_body;      // a POST with this body as application/json
    std::vector<FormField> form_fields;        // with file_part: a multipart POST, fields first
    std::optional<FilePart> file_part;
};

struct Response {
    long status = 0;
    std::string body;
};

// Makes one attempt, following redirects over http and https only. Throws
// Failure on a transport failure, an unreadable file part or a final status of
// 400 or above.
Response perform(const Request &request);

} // namespace http_client
