#include "http_client.h"

#include <QFile>

#include <curl/curl.h>

#include <cstdio>
#include <new>
#include <string_view>
#include <utility>

using namespace Qt::StringLiterals;

namespace http_client {

namespace {

// Only these schemes, for the first address and for every redirect: a server
// must never make us read a local file or speak another protocol.
constexpr const char *ALLOWED_PROTOCOLS = "http,https";
constexpr long MAX_REDIRECTS = 30;

class EasyHandle
{
public:
    EasyHandle() : handle(curl_easy_init())
    {
        if (!handle)
            throw Failure("Cannot start an HTTP exchange: curl_easy_init failed");
    }
    EasyHandle(EasyHandle &&other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    EasyHandle &operator=(EasyHandle &&other) noexcept
    {
        std::swap(handle, other.handle);
        return *this;
    }
    EasyHandle(const EasyHandle &) = delete;
    EasyHandle &operator=(const EasyHandle &) = delete;
    ~EasyHandle()
    {
        if (handle)
            curl_easy_cleanup(handle);
    }

    CURL *get() const { return handle; }

private:
    CURL *handle;
};

class HeaderList
{
public:
    HeaderList() = default;
    HeaderList(const HeaderList &) = delete;
    HeaderList &operator=(const HeaderList &) = delete;
    ~HeaderList() { curl_slist_free_all(list); }

    void append(const char *header)
    {
        curl_slist *grown = curl_slist_append(list, header);
        if (!grown)
            throw std::bad_alloc();
        list = grown;
    }
    curl_slist *get() const { return list; }

private:
    curl_slist *list = nullptr;
};

class Mime
{
public:
    explicit Mime(CURL *handle) : mime(curl_mime_init(handle))
    {
        if (!mime)
            throw std::bad_alloc();
    }
    Mime(const Mime &) = delete;
    Mime &operator=(const Mime &) = delete;
    ~Mime() { curl_mime_free(mime); }

    curl_mime *get() const { return mime; }

private:
    curl_mime *mime;
};

// The file part's content, read while curl sends it; seekable so that a 307
// or 308 redirect can send it again.
struct FileSource {
    QFile file;
    QString error;
};

struct Transfer {
    std::string body;
    bool out_of_memory = false;
    bool head_complete = false;
};

void check(CURLcode code)
{
    if (code != CURLE_OK)
        throw Failure(curl_easy_strerror(code));
}

void set_long(CURL *h, CURLoption option, long value)
{
    check(curl_easy_setopt(h, option, value));
}

void set_text(CURL *h, CURLoption option, const char *value)
{
    check(curl_easy_setopt(h, option, value));
}

void set_pointer(CURL *h, CURLoption option, void *value)
{
    check(curl_easy_setopt(h, option, value));
}

void set_size(CURL *h, CURLoption option, curl_off_t value)
{
    check(curl_easy_setopt(h, option, value));
}

void set_write_function(CURL *h, curl_write_callback callback)
{
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, callback));
}

size_t collect_body(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    try {
        transfer->body.append(data, size * count);
    } catch (const std::bad_alloc &) {
        transfer->out_of_memory = true;
        return 0;
    }
    return size * count;
}

// curl takes an answer whose head breaks off as whole, with an empty body; only
// the blank line that ends a head tells a complete one. Each head (after a
// redirect or an interim answer too) starts with its status line; trailer
// lines after a chunked body change nothing.
size_t note_head_line(char *data, size_t size, size_t count, void *user)
{
    const std::string_view line(data, size * count);
    auto *transfer = static_cast<Transfer *>(user);
    if (line.starts_with("HTTP/"))
        transfer->head_complete = false;
    else if (line == "\r\n" || line == "\n")
        transfer->head_complete = true;
    return size * count;
}

size_t read_file_part(char *buffer, size_t size, size_t count, void *user)
{
    auto *source = static_cast<FileSource *>(user);
    const qint64 got = source->file.read(buffer, static_cast<qint64>(size * count));
    if (got < 0) {
        source->error = source->file.errorString();
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
}

int seek_file_part(void *user, curl_off_t offset, int origin)
{
    auto *source = static_cast<FileSource *>(user);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    return source->file.seek(static_cast<qint64>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

void add_field(curl_mime *mime, const FormField &field)
{
    curl_mimepart *part = curl_mime_addpart(mime);
    if (!part)
        throw std::bad_alloc();
    check(curl_mime_name(part, field.name.c_str()));
    check(curl_mime_data(part, field.value.data(), field.value.size()));
}

void add_file(curl_mime *mime, const FilePart &file, FileSource &source)
{
    curl_mimepart *part = curl_mime_addpart(mime);
    if (!part)
        throw std::bad_alloc();
    check(curl_mime_name(part, file.name.c_str()));
    check(curl_mime_filename(part, file.file_name.c_str()));
    check(curl_mime_type(part, file.content_type.c_str()));
    check(curl_mime_data_cb(part, static_cast<curl_off_t>(source.file.size()), read_file_part, seek_file_part,
                            nullptr, &source));
}

void ensure_global_init()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    check(result);
}

} // namespace

Response perform(const Request &request)
{
    ensure_global_init();

    // The file is opened before anything is sent, so an unreadable file makes no exchange.
    FileSource source;
    if (request.file_part) {
        source.file.setFileName(request.file_part->path);
        if (!source.file.open(QIODevice::ReadOnly))
            throw Failure(u"Cannot read %1: %2"_s.arg(request.file_part->path, source.file.errorString()).toStdString());
    }

    // Declared before the handle: curl needs them until the handle is cleaned up.
    HeaderList headers;
    std::optional<Mime> mime;
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {};

    EasyHandle easy;
    CURL *h = easy.get();
    set_text(h, CURLOPT_URL, request.url.c_str());
    set_long(h, CURLOPT_NOSIGNAL, 1L);
    set_pointer(h, CURLOPT_ERRORBUFFER, error_text);
    set_text(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_text(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_long(h, CURLOPT_FOLLOWLOCATION, 1L);
    set_long(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set_long(h, CURLOPT_FORBID_REUSE, 1L);
    set_long(h, CURLOPT_FRESH_CONNECT, 1L);
    set_long(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set_long(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef Q_OS_WIN
    set_long(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    const long wait_seconds = static_cast<long>(request.wait_limit.count());
    set_long(h, CURLOPT_CONNECTTIMEOUT, wait_seconds);
    // Under 1 byte/s for the whole limit is a wait for data that took too long.
    set_long(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_long(h, CURLOPT_LOW_SPEED_TIME, wait_seconds);
    set_write_function(h, collect_body);
    set_pointer(h, CURLOPT_WRITEDATA, &transfer);
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_head_line));
    set_pointer(h, CURLOPT_HEADERDATA, &transfer);

    if (request.json_body || request.file_part) {
        // curl would otherwise wait up to a second for "100 Continue" on large bodies.
        headers.append("Expect:");
    }
    if (request.json_body) {
        headers.append("Content-Type: application/json");
        set_size(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        set_pointer(h, CURLOPT_POSTFIELDS, const_cast<char *>(request.json_body->data()));
    } else if (request.file_part) {
        mime.emplace(h);
        for (const FormField &field : request.form_fields)
            add_field(mime->get(), field);
        add_file(mime->get(), *request.file_part, source);
        set_pointer(h, CURLOPT_MIMEPOST, mime->get());
    }
    if (headers.get())
        set_pointer(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        if (!source.error.isEmpty())
            throw Failure(u"Cannot read %1: %2"_s.arg(request.file_part->path, source.error).toStdString());
        if (transfer.out_of_memory)
            throw Failure("Out of memory while receiving the answer");
        throw Failure(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    }

    if (!transfer.head_complete)
        throw Failure("The connection closed before the answer's head was complete");

    Response response;
    check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status));
    if (response.status >= 400) {
        const char *final_url = nullptr;
        check(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url));
        throw Failure("HTTP status " + std::to_string(response.status) + " from " + (final_url ? final_url : request.url));
    }
    response.body = std::move(transfer.body);
    return response;
}

} // namespace http_client
