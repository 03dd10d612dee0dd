#include "base/http_client.h"

#include "base/files.h"

#include <curl/curl.h>

#ifdef KESTRION_SHARED_CA_STORE
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/tcp.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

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
    EasyHandle(const EasyHandle &) = delete;
    EasyHandle &operator=(const EasyHandle &) = delete;
    ~EasyHandle() { curl_easy_cleanup(handle); }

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

// The file part's content, read while curl sends it; it goes back to its
// start when a 307 or 308 redirect sends it again.
struct FileSource {
    std::optional<files::RegularFile> file;
    QString error;
};

class MultiHandle
{
public:
    explicit MultiHandle(CURL *easy) : multi(curl_multi_init()), easy(easy)
    {
        if (!multi)
            throw Failure("Cannot start an HTTP exchange: curl_multi_init failed");
        const CURLMcode added = curl_multi_add_handle(multi, easy);
        if (added != CURLM_OK) {
            curl_multi_cleanup(multi);
            throw Failure(curl_multi_strerror(added));
        }
    }
    MultiHandle(const MultiHandle &) = delete;
    MultiHandle &operator=(const MultiHandle &) = delete;
    ~MultiHandle()
    {
        curl_multi_remove_handle(multi, easy);
        curl_multi_cleanup(multi);
    }

    CURLM *get() const { return multi; }

private:
    CURLM *multi;
    CURL *easy;
};

using Clock = std::chrono::steady_clock;

// How often the exchange looks whether bytes still move; a wait that ran out
// is noticed at most this much late.
constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

struct Transfer {
    CURL *handle = nullptr;
    std::string body;
    std::size_t received = 0;
    std::size_t max_body = 0;
    const BodySink *sink = nullptr;
    std::exception_ptr sink_failure;
    bool too_large = false;
    bool refused_status = false;
    bool head_complete = false;
    std::uint64_t head_bytes = 0;
    bool heads_too_large = false;
    // Body bytes as they came over the connection, before the chunk framing,
    // its extensions and the trailers were taken off.
    std::uint64_t wire_body_bytes = 0;
    std::uint64_t max_wire_body_bytes = 0;
    std::string unasked_coding;  // a transfer coding other than chunked, refused
    // Between a socket's creation and the request being sent, the connection
    // set-up's own limit applies, not the wait for data.
    bool connecting = true;
    Clock::time_point last_move = Clock::now();
    std::vector<curl_socket_t> sockets;
};

void check(CURLcode code)
{
    if (code != CURLE_OK)
        throw Failure(curl_easy_strerror(code));
}

void set_long(CURL *curl, CURLoption option, long value)
{
    check(curl_easy_setopt(curl, option, value));
}

void set_text(CURL *curl, CURLoption option, const char *value)
{
    check(curl_easy_setopt(curl, option, value));
}

void set_pointer(CURL *curl, CURLoption option, void *value)
{
    check(curl_easy_setopt(curl, option, value));
}

void set_size(CURL *curl, CURLoption option, curl_off_t value)
{
    check(curl_easy_setopt(curl, option, value));
}

template<typename Callback>
void set_callback(CURL *curl, CURLoption option, Callback callback)
{
    check(curl_easy_setopt(curl, option, callback));
}

size_t take_body(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t length = size * count;
    // The body of a refused answer is never read: it could be endless.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        transfer->refused_status = true;
        return 0;
    }
    if (length > transfer->max_body - transfer->received) {
        transfer->too_large = true;
        return 0;
    }
    if (transfer->wire_body_bytes > transfer->max_wire_body_bytes)
        return 0;
    transfer->received += length;
    try {
        if (transfer->sink)
            (*transfer->sink)(std::string_view(data, length));
        else
            transfer->body.append(data, length);
    } catch (const std::bad_alloc &) {
        transfer->sink_failure = std::make_exception_ptr(Failure("Out of memory while receiving the answer"));
        return 0;
    } catch (...) {
        transfer->sink_failure = std::current_exception();
        return 0;
    }
    return length;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first coding of a Transfer-Encoding line that is not "chunked"; empty
// for any other line. curl would undo a compressing coding that no request
// asked for, and a few hundred kilobytes could become gigabytes.
std::string_view unasked_transfer_coding(std::string_view line)
{
    constexpr std::string_view NAME = "Transfer-Encoding:";
    if (line.size() < NAME.size() || !equal_ignoring_case(line.substr(0, NAME.size()), NAME))
        return {};
    std::string_view codings = line.substr(NAME.size());
    for (;;) {
        const size_t comma = codings.find(',');
        const std::string_view coding = trimmed(codings.substr(0, comma));
        if (!coding.empty() && !equal_ignoring_case(coding, "chunked"))
            return coding;
        if (comma == std::string_view::npos)
            return {};
        codings.remove_prefix(comma + 1);
    }
}

// curl takes an answer whose head breaks off as whole, with an empty body; only
// the blank line that ends a head tells a complete one. Each head (after a
// redirect or an interim answer too) starts with its status line; trailer
// lines after a chunked body come after the blank line and count towards the
// limit like head lines, which curl's own limit does not do.
size_t note_head_line(char *data, size_t size, size_t count, void *user)
{
    const std::string_view line(data, size * count);
    auto *transfer = static_cast<Transfer *>(user);
    transfer->head_bytes += line.size();
    if (transfer->head_bytes > MAX_HEAD_BYTES) {
        transfer->heads_too_large = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        transfer->head_complete = false;
    } else if (line == "\r\n" || line == "\n") {
        transfer->head_complete = true;
    } else if (!transfer->head_complete) {
        const std::string_view coding = unasked_transfer_coding(line);
        if (!coding.empty()) {
            transfer->unasked_coding = coding;
            return 0;
        }
    }
    return size * count;
}

// curl shows the body bytes here as they came, before it takes the chunk
// framing off: a body of one-byte chunks with long extensions never reaches
// the body limit.
int note_wire_bytes(CURL *, curl_infotype type, char *, size_t size, void *user)
{
    if (type == CURLINFO_DATA_IN)
        static_cast<Transfer *>(user)->wire_body_bytes += size;
    return 0;
}

int note_new_socket(void *user, curl_socket_t socket, curlsocktype)
{
    auto *transfer = static_cast<Transfer *>(user);
    transfer->connecting = true;
    transfer->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int close_socket(void *user, curl_socket_t socket)
{
    auto *transfer = static_cast<Transfer *>(user);
    std::erase(transfer->sockets, socket);
#ifdef Q_OS_WIN
    return ::closesocket(socket);
#else
    return ::close(socket);
#endif
}

int note_connected(void *user, char *, char *, int, int)
{
    auto *transfer = static_cast<Transfer *>(user);
    transfer->connecting = false;
    transfer->last_move = Clock::now();
    return CURL_PREREQFUNC_OK;
}

#ifdef Q_OS_WIN
// The system's own counts of a connection (SIO_TCP_INFO, version 0), from
// Windows 10 1703 on; the headers of older SDKs do not have them. The bytes
// sent are taken to count retransmitted ones too, as the system's extended
// connection statistics do; its documentation does not say.
constexpr DWORD SIO_CONNECTION_COUNTS = IOC_INOUT | IOC_VENDOR | 39;
struct ConnectionCounts {
    std::int32_t state;
    std::uint32_t mss;
    std::uint64_t connection_time_ms;
    std::uint8_t timestamps_enabled;
    std::uint32_t rtt_us;
    std::uint32_t min_rtt_us;
    std::uint32_t bytes_in_flight;
    std::uint32_t cwnd;
    std::uint32_t send_window;
    std::uint32_t receive_window;
    std::uint32_t receive_buffer;
    std::uint64_t bytes_out;
    std::uint64_t bytes_in;
    std::uint32_t bytes_reordered;
    std::uint32_t bytes_retransmitted;
    std::uint32_t fast_retransmits;
    std::uint32_t duplicate_acks_in;
    std::uint32_t timeout_episodes;
    std::uint8_t syn_retransmits;
};
static_assert(offsetof(ConnectionCounts, bytes_out) == 48 && sizeof(ConnectionCounts) == 88);
#endif

// Bytes that have reached the connection and wait there to be read.
std::uint64_t unread_bytes(const Transfer &transfer)
{
    std::uint64_t total = 0;
    for (const curl_socket_t socket : transfer.sockets) {
#ifdef Q_OS_WIN
        u_long waiting = 0;
        if (::ioctlsocket(socket, FIONREAD, &waiting) == 0)
            total += waiting;
#else
        int waiting = 0;
        if (::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0)
            total += static_cast<std::uint64_t>(waiting);
#endif
    }
    return total;
}

// Sent bytes the peer has acknowledged, where the system tells: a body that
// waits in the system's send buffer moves as the peer reads it.
std::uint64_t acknowledged_bytes(curl_socket_t socket)
{
#ifdef Q_OS_LINUX
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0
        && length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return info.tcpi_bytes_acked;
#elif defined(Q_OS_WIN)
    DWORD version = 0;
    ConnectionCounts counts{};
    DWORD length = 0;
    if (::WSAIoctl(socket, SIO_CONNECTION_COUNTS, &version, sizeof version, &counts, sizeof counts, &length, nullptr,
                   nullptr)
            == 0
        && length >= offsetof(ConnectionCounts, fast_retransmits))
        return counts.bytes_out - counts.bytes_retransmitted - counts.bytes_in_flight;
#else
    (void)socket;
#endif
    return 0;
}

// What curl counts as moved, head and body, and what the peer acknowledged.
// Bytes of a head line that is not complete yet count when they arrive: see
// unread_bytes.
std::uint64_t bytes_moved(const Transfer &transfer)
{
    curl_off_t down = 0;
    curl_off_t up = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(transfer.handle, CURLINFO_SIZE_UPLOAD_T, &up);
    std::uint64_t total = transfer.head_bytes + static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(up);
    for (const curl_socket_t socket : transfer.sockets)
        total += acknowledged_bytes(socket);
    return total;
}

size_t read_file_part(char *buffer, size_t size, size_t count, void *user)
{
    auto *source = static_cast<FileSource *>(user);
    const qsizetype got = source->file->read(buffer, static_cast<qsizetype>(size * count));
    if (got < 0) {
        source->error = source->file->errorText();
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
}

int seek_file_part(void *user, curl_off_t offset, int origin)
{
    auto *source = static_cast<FileSource *>(user);
    if (origin != SEEK_SET || offset != 0)
        return CURL_SEEKFUNC_CANTSEEK;
    return source->file->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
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
    check(curl_mime_data_cb(part, static_cast<curl_off_t>(source.file->sizeHint()), read_file_part, seek_file_part,
                            nullptr, &source));
}

void ensure_global_init()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    check(result);
}

// curl would guess "http://" for an address without a scheme.
void check_full_address(const std::string &url)
{
    size_t scheme_end = 0;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_scheme_char = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    if (!url.empty() && is_letter(url[0])) {
        while (scheme_end < url.size() && is_scheme_char(url[scheme_end]))
            ++scheme_end;
    }
    if (scheme_end == 0 || url.compare(scheme_end, 3, "://") != 0)
        throw Failure("The address \"" + printable_address(url)
                      + "\" is not a full address: it must begin with a scheme and \"://\", such as \"https://\"");
}

// No request carries credentials: an address that holds some is refused
// before anything is sent, rather than sent without what it asks for.
void check_no_credentials(const std::string &url)
{
    const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
        throw Failure("The address \"" + printable_address(url)
                      + "\" holds a user name or password: the launcher sends no credentials");
}

#ifdef KESTRION_SHARED_CA_STORE
bool curl_speaks_openssl()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

// curl's built-in bundle and folder of authorities, parsed once per process:
// letting curl read the bundle takes far longer than a handshake, for every
// new handle.
X509_STORE *public_authorities(CURL *curl)
{
    static X509_STORE *const store = [curl] {
        char *bundle = nullptr;
        char *folder = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
        X509_STORE *made = X509_STORE_new();
        if (!made)
            throw std::bad_alloc();
        // The flags curl sets on the store it fills itself.
        X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        if ((bundle && X509_STORE_load_file(made, bundle) != 1) || (folder && X509_STORE_load_path(made, folder) != 1)) {
            X509_STORE_free(made);
            throw Failure(std::string("Cannot read the certificate authorities from ") + (bundle ? bundle : folder));
        }
        return made;
    }();
    return store;
}

CURLcode use_public_authorities(CURL *, void *ssl_context, void *store)
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_context), static_cast<X509_STORE *>(store));
    return CURLE_OK;
}
#endif

// One exchange, in its steps: set the options, build the body, run, judge the answer.
class CurlExchange
{
public:
    explicit CurlExchange(const Request &request) : request(request) {}

    void open_file_part()
    {
        // The file is opened before anything is sent, so an unreadable file makes
        // no exchange; a FIFO or a device is no file to send.
        if (!request.file_part)
            return;
        source.file.emplace(request.file_part->path);
        if (!source.file->isOpen())
            throw Failure(u"Cannot read %1: %2"_s.arg(request.file_part->path, source.file->errorText()).toStdString());
    }

    void set_options()
    {
        transfer.handle = curl;
        transfer.max_body = request.max_body;
        transfer.max_wire_body_bytes = request.max_body > std::numeric_limits<std::uint64_t>::max() / 2
            ? std::numeric_limits<std::uint64_t>::max()
            : std::uint64_t(request.max_body) * 2;
        transfer.sink = request.body_sink ? &request.body_sink : nullptr;
        set_text(curl, CURLOPT_URL, request.url.c_str());
        set_long(curl, CURLOPT_NOSIGNAL, 1L);
        set_pointer(curl, CURLOPT_ERRORBUFFER, error_text);
        set_text(curl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
        set_text(curl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
        set_long(curl, CURLOPT_FOLLOWLOCATION, 1L);
        set_long(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        // curl would send the credentials of a redirect's address.
        set_long(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
        set_long(curl, CURLOPT_FORBID_REUSE, 1L);
        set_long(curl, CURLOPT_FRESH_CONNECT, 1L);
        set_long(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        set_long(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        set_long(curl, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef Q_OS_WIN
        set_long(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#elif defined(KESTRION_SHARED_CA_STORE)
        if (curl_speaks_openssl()) {
            X509_STORE *authorities = public_authorities(curl);
            set_text(curl, CURLOPT_CAINFO, nullptr);
            set_text(curl, CURLOPT_CAPATH, nullptr);
            set_callback(curl, CURLOPT_SSL_CTX_FUNCTION, use_public_authorities);
            set_pointer(curl, CURLOPT_SSL_CTX_DATA, authorities);
        }
#endif
        set_long(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit().count()));
        if (request.max_body < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))
            set_size(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
        set_callback(curl, CURLOPT_WRITEFUNCTION, take_body);
        set_pointer(curl, CURLOPT_WRITEDATA, &transfer);
        set_callback(curl, CURLOPT_HEADERFUNCTION, note_head_line);
        set_pointer(curl, CURLOPT_HEADERDATA, &transfer);
        set_callback(curl, CURLOPT_SOCKOPTFUNCTION, note_new_socket);
        set_pointer(curl, CURLOPT_SOCKOPTDATA, &transfer);
        set_callback(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        set_pointer(curl, CURLOPT_CLOSESOCKETDATA, &transfer);
        set_callback(curl, CURLOPT_PREREQFUNCTION, note_connected);
        set_pointer(curl, CURLOPT_PREREQDATA, &transfer);
        // Only with this on does curl show the bytes as they came.
        set_long(curl, CURLOPT_VERBOSE, 1L);
        set_callback(curl, CURLOPT_DEBUGFUNCTION, note_wire_bytes);
        set_pointer(curl, CURLOPT_DEBUGDATA, &transfer);
    }

    void build_body()
    {
        if (request.json_body || request.file_part) {
            // curl would otherwise wait up to a second for "100 Continue" on large bodies.
            headers.append("Expect:");
        }
        if (request.json_body) {
            headers.append("Content-Type: application/json");
            set_size(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
            set_pointer(curl, CURLOPT_POSTFIELDS, const_cast<char *>(request.json_body->data()));
        } else if (request.file_part) {
            mime.emplace(curl);
            for (const FormField &field : request.form_fields)
                add_field(mime->get(), field);
            add_file(mime->get(), *request.file_part, source);
            set_pointer(curl, CURLOPT_MIMEPOST, mime->get());
        }
        if (headers.get())
            set_pointer(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    // Drives the transfer and ends it when no byte has moved for the limit.
    // Only curl reads the connection, and only inside curl_multi_perform: bytes
    // waiting there before a perform, beyond those left after the last one,
    // arrived in between, even when curl then keeps them to itself as part of
    // a head line.
    void run()
    {
        MultiHandle multi(curl);
        std::uint64_t seen = bytes_moved(transfer);
        std::uint64_t left_unread = 0;
        transfer.last_move = Clock::now();
        for (;;) {
            const bool arrived = unread_bytes(transfer) > left_unread;
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi.get(), &running);
            if (performed != CURLM_OK)
                throw Failure(curl_multi_strerror(performed));
            if (running == 0)
                break;
            if (transfer.wire_body_bytes > transfer.max_wire_body_bytes)
                throw Failure(framing_too_long());
            left_unread = unread_bytes(transfer);
            const std::uint64_t moved = bytes_moved(transfer);
            if (moved != seen || arrived) {
                seen = moved;
                transfer.last_move = Clock::now();
            } else if (!transfer.connecting && Clock::now() - transfer.last_move >= limit()) {
                throw Failure("The wait for data ran out: no byte moved in either direction for "
                              + std::to_string(request.wait_limit.count()) + " s");
            }
            const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(WATCH_INTERVAL.count()), nullptr);
            if (polled != CURLM_OK)
                throw Failure(curl_multi_strerror(polled));
        }
        int left = 0;
        const CURLMsg *message = curl_multi_info_read(multi.get(), &left);
        result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
    }

    Response judge()
    {
        if (result != CURLE_OK && !transfer.refused_status) {
            if (!source.error.isEmpty())
                throw Failure(u"Cannot read %1: %2"_s.arg(request.file_part->path, source.error).toStdString());
            if (transfer.sink_failure)
                std::rethrow_exception(transfer.sink_failure);
            if (transfer.heads_too_large)
                throw Failure("The answer's heads and trailers are longer than the limit of "
                              + std::to_string(MAX_HEAD_BYTES) + " bytes");
            if (!transfer.unasked_coding.empty())
                throw Failure("The answer comes in the transfer encoding \"" + transfer.unasked_coding
                              + "\", which the launcher does not ask for and does not decode");
            if (transfer.wire_body_bytes > transfer.max_wire_body_bytes)
                throw Failure(framing_too_long());
            if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
                throw Failure("The answer is longer than the limit of " + std::to_string(request.max_body) + " bytes");
            if (result == CURLE_OPERATION_TIMEDOUT && transfer.connecting)
                throw Failure("The wait for the connection ran out after " + std::to_string(request.wait_limit.count()) + " s");
            throw Failure(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
        }
        if (!transfer.head_complete)
            throw Failure("The connection closed before the answer's head was complete");

        Response response;
        check(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status));
        if (response.status >= 400) {
            const char *final_url = nullptr;
            check(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url));
            throw Failure("HTTP status " + std::to_string(response.status) + " from "
                          + printable_address(final_url ? std::string_view(final_url) : std::string_view(request.url)));
        }
        response.body = std::move(transfer.body);
        return response;
    }

private:
    std::chrono::milliseconds limit() const { return request.wait_limit; }

    std::string framing_too_long() const
    {
        return "The answer's body took more than " + std::to_string(transfer.max_wire_body_bytes)
            + " bytes on the connection (chunk sizes, extensions and trailers), twice its limit of "
            + std::to_string(request.max_body) + " bytes";
    }

    const Request &request;
    // Declared before the handle: curl needs them until the handle is cleaned up.
    FileSource source;
    HeaderList headers;
    std::optional<Mime> mime;
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {};
    EasyHandle easy;
    CURL *curl = easy.get();
    CURLcode result = CURLE_OK;
};

} // namespace

Response perform(const Request &request)
{
    ensure_global_init();
    check_full_address(request.url);
    check_no_credentials(request.url);
    CurlExchange exchange(request);
    exchange.open_file_part();
    exchange.set_options();
    exchange.build_body();
    exchange.run();
    return exchange.judge();
}

std::string printable_address(std::string_view address)
{
    const size_t scheme_end = address.find("://");
    const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::string_view rest = address.substr(start);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    const size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
        return std::string(address);
    std::string shown(address.substr(0, start + colon + 1));
    shown += "***";
    shown += address.substr(start + at);
    return shown;
}

QString printable_address(const QString &address)
{
    return QString::fromStdString(printable_address(address.toStdString()));
}

} // namespace http_client
