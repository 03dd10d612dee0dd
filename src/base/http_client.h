#pragma once

// One HTTP exchange at a time over libcurl, on a fresh handle each: no cookie,
// connection, TLS session or credential outlives the exchange. curl stays out
// of this header.

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Takes the answer's body piece by piece as it arrives; throwing ends the
// exchange with that failure.
using BodySink = std::function<void(std::string_view piece)>;

struct Request {
    std::string url;
    // Bounds the connection set-up, and then each stretch of time in which no
    // byte moves in either direction; never the whole exchange.
    std::chrono::seconds wait_limit{30};
    std::optional<std::string> json_body;      // a POST with this body as application/json
    std::vector<FormField> form_fields;        // with file_part: a multipart POST, fields first
    std::optional<FilePart> file_part;
    // A longer body fails the exchange, and so do more than twice as many
    // bytes on the connection (chunk framing and trailers), beside the heads.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    // When set, the body goes here instead of into Response::body.
    BodySink body_sink;
};

struct Response {
    long status = 0;
    std::string body;
};

// What may arrive outside the bodies of one exchange: the heads of every
// answer (redirects and interim answers included) and the trailers together.
inline constexpr std::size_t MAX_HEAD_BYTES = std::size_t(256) << 10;

// Makes one attempt, following redirects over http and https only, and sends
// no credentials. Throws Failure on an address without scheme and "://" or
// with a user name or password, a transport failure, a wait that ran out, an
// unreadable file part, heads beyond MAX_HEAD_BYTES, a body beyond max_body
// or more bytes on the connection than it allows, a transfer encoding other
// than chunked (nothing is decoded that was not asked for) or a final status
// of 400 or above.
Response perform(const Request &request);

// The address as it may be shown or printed: a password in it becomes "***",
// the user name stays.
std::string printable_address(std::string_view address);
QString printable_address(const QString &address);

} // namespace http_client
