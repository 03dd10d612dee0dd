#include "base/progress_display.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace progress_display {

namespace {

// A file opened for reading only when it is a regular file. The open itself
// never waits (a FIFO without a writer would hold it for good), and the test
// is made on what was opened, so nothing can be swapped in between the two.
class RegularFile
{
public:
    explicit RegularFile(const QString &path)
    {
#ifdef Q_OS_WIN
        handle = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return;
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
            || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            close();
            return;
        }
        size = qsizetype((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
#else
        descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0)
            return;
        struct stat info{};
        if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
            close();
            return;
        }
        size = qsizetype(info.st_size);
#endif
    }

    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile() { close(); }

    bool isOpen() const
    {
#ifdef Q_OS_WIN
        return handle != INVALID_HANDLE_VALUE;
#else
        return descriptor >= 0;
#endif
    }

    // The size when opened; the file may grow while it is read.
    qsizetype sizeHint() const { return size; }

    // Up to capacity bytes, -1 on a failure. Fewer bytes than asked for
    // mean the end of the file as it was at that moment.
    qsizetype read(char *into, qsizetype capacity)
    {
        const qsizetype wanted = std::min<qsizetype>(capacity, 1 << 30);
#ifdef Q_OS_WIN
        DWORD got = 0;
        if (!ReadFile(handle, into, DWORD(wanted), &got, nullptr))
            return -1;
#else
        ssize_t got = -1;
        do {
            got = ::read(descriptor, into, size_t(wanted));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return -1;
#endif
        ended = qsizetype(got) < wanted;
        return qsizetype(got);
    }

    // Whether the last read reached the end. Nothing more is read then: a
    // file that is emptied and written again in the meantime would give the
    // first part of one content and the rest of another.
    bool atEnd() const { return ended; }

private:
    void close()
    {
#ifdef Q_OS_WIN
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
#else
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
#endif
    }

#ifdef Q_OS_WIN
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int descriptor = -1;
#endif
    qsizetype size = 0;
    bool ended = false;
};

constexpr qsizetype CHUNK_SIZE = 1 << 20;

std::optional<QByteArray> read_whole_file(const QString &path)
{
    RegularFile file(path);
    if (!file.isOpen())
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(file.sizeHint() + 1);
    for (;;) {
        if (bytes.capacity() - bytes.size() < CHUNK_SIZE)
            bytes.reserve(bytes.size() + std::max(bytes.size(), CHUNK_SIZE));
        const qsizetype at = bytes.size();
        bytes.resize(bytes.capacity());
        const qsizetype got = file.read(bytes.data() + at, bytes.size() - at);
        bytes.resize(got < 0 ? at : at + got);
        if (got < 0)
            return std::nullopt;
        if (file.atEnd())
            return bytes;
    }
}

// Decodes strict UTF-8 onto the end of text and turns each CR LF and lone CR
// there into LF. A CR is never part of a multi-byte sequence, so the turn can
// follow the decoding without changing what is valid. False, with text as it
// was, when a sequence is invalid or cut off.
bool decode_onto(QString &text, QByteArrayView bytes)
{
    const qsizetype start = text.size();
    // Stateless makes a sequence cut off at the end an error instead of
    // waiting for more input; a byte-order mark is kept as a character.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    // UTF-8 never needs more UTF-16 units than bytes.
    text.resize(start + bytes.size());
    QChar *const begin = text.data() + start;
    QChar *const end = decoder.appendToBuffer(begin, bytes);
    if (decoder.hasError()) {
        text.truncate(start);
        return false;
    }
    const qsizetype decoded = end - begin;
    const QStringView view(begin, decoded);
    qsizetype in = view.indexOf(u'\r');
    if (in < 0) {
        text.truncate(start + decoded);
        return true;
    }
    qsizetype out = in;
    while (in < decoded) {
        begin[out++] = u'\n';
        ++in;
        if (in < decoded && begin[in] == u'\n')
            ++in;
        qsizetype next = view.indexOf(u'\r', in);
        if (next < 0)
            next = decoded;
        std::memmove(begin + out, begin + in, size_t(next - in) * sizeof(QChar));
        out += next - in;
        in = next;
    }
    text.truncate(start + out);
    return true;
}

// Whether two byte forms that are equal before from give the same text, line
// ends turned into LF.
bool same_text(QByteArrayView a, QByteArrayView b, qsizetype from)
{
    // Start at a CR so that a CR LF pair split by from is seen whole; the part
    // before it turns into the same text in both.
    qsizetype i = from > 0 && a[from - 1] == '\r' ? from - 1 : from;
    qsizetype k = i;
    while (i < a.size() && k < b.size()) {
        const char ca = a[i++];
        const char cb = b[k++];
        if ((ca == '\r' ? '\n' : ca) != (cb == '\r' ? '\n' : cb))
            return false;
        if (ca == '\r' && i < a.size() && a[i] == '\n')
            ++i;
        if (cb == '\r' && k < b.size() && b[k] == '\n')
            ++k;
    }
    return i == a.size() && k == b.size();
}

// The longest line of text, counting carried units before its first line as
// part of it, and the length of its last line.
struct LineLengths {
    qsizetype longest = 0;
    qsizetype last = 0;
};

LineLengths line_lengths(QStringView text, qsizetype carried)
{
    LineLengths lengths;
    qsizetype start = 0;
    for (qsizetype end = text.indexOf(u'\n'); end >= 0; end = text.indexOf(u'\n', start)) {
        lengths.longest = std::max(lengths.longest, carried + end - start);
        carried = 0;
        start = end + 1;
    }
    lengths.last = carried + text.size() - start;
    lengths.longest = std::max(lengths.longest, lengths.last);
    return lengths;
}

// One counter as the status file gives it: absent reads 0.
struct Counter {
    bool integer = true;
    std::string digits = "0";
};

using Json = nlohmann::json;

// Collects "processed", "matches" and "guests" from the top-level object and
// skips everything nested deeper. A top-level value that is no object stops
// the parse at once.
class CounterReader final : public nlohmann::json_sax<Json>
{
public:
    std::array<Counter, 3> counters; // processed, matches, guests
    bool top_level_object = false;

    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    // Numbers beyond what a double holds, which the reader would refuse, reach
    // it as 0; their written forms stand here in the order they occur.
    explicit CounterReader(std::vector<std::pair<std::size_t, std::string>> wide)
        : wide_numbers(std::move(wide))
    {
    }

    bool number_integer(number_integer_t number) override { return number_value(std::to_string(number)); }
    bool number_unsigned(number_unsigned_t number) override { return number_value(std::to_string(number)); }
    // Integers beyond 64 bits arrive here as well.
    bool number_float(number_float_t, const string_t &text) override { return number_value(text); }

    bool string(string_t &) override { return value(std::nullopt); }
    bool binary(binary_t &) override { return value(std::nullopt); }

    bool start_object(std::size_t) override
    {
        if (depth == 0)
            top_level_object = true;
        else
            value(std::nullopt);
        ++depth;
        return true;
    }

    bool key(string_t &name) override
    {
        if (depth == 1) {
            static constexpr std::array<const char *, 3> names = {"processed", "matches", "guests"};
            next_counter = nullptr;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (name == names[i])
                    next_counter = &counters[i];
            }
        }
        return true;
    }

    bool end_object() override
    {
        --depth;
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (!value(std::nullopt))
            return false;
        ++depth;
        return true;
    }

    bool end_array() override
    {
        --depth;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    // A written number is an integer when it has neither fraction nor
    // exponent: JSON allows neither leading zeros nor a plus sign, so it is
    // plain decimal already.
    bool number_value(std::string text)
    {
        if (next_wide < wide_numbers.size() && wide_numbers[next_wide].first == numbers_seen) {
            text = std::move(wide_numbers[next_wide].second);
            ++next_wide;
        }
        ++numbers_seen;
        const bool integer = text.find_first_not_of("-0123456789") == std::string::npos;
        return value(integer ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }

    // Records a value that starts at the current depth; digits is empty for a
    // value that is no integer. False for a top-level value, which is no object.
    bool value(std::optional<std::string> digits)
    {
        if (depth == 0)
            return false;
        if (depth == 1 && next_counter) {
            next_counter->integer = digits.has_value();
            next_counter->digits = std::move(digits).value_or(std::string());
            next_counter = nullptr;
        }
        return true;
    }

    int depth = 0;
    Counter *next_counter = nullptr;
    std::vector<std::pair<std::size_t, std::string>> wide_numbers;
    std::size_t next_wide = 0;
    std::size_t numbers_seen = 0;
};

// The end of the JSON number that starts at from, by the JSON grammar; from
// itself when none starts there.
std::size_t number_end(std::string_view text, std::size_t from)
{
    std::size_t at = from;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > start;
    };
    if (at < text.size() && text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits())
        return from;
    std::size_t end = at;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits())
            return end;
        end = at;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits())
            return end;
        end = at;
    }
    return end;
}

// Whether a JSON number lies beyond the largest double. A number that is
// out of range towards zero only rounds to 0, which the reader takes.
bool beyond_double(std::string_view number)
{
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range)
        return false;
    if (number.starts_with('-'))
        number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view written = number.substr(e + 1);
        const bool negative = written.starts_with('-');
        if (written.starts_with('-') || written.starts_with('+'))
            written.remove_prefix(1);
        for (const char digit : written)
            exponent = std::min(exponent * 10 + (digit - '0'), 1'000'000'000LL);
        if (negative)
            exponent = -exponent;
    }
    const std::string_view mantissa = number.substr(0, e);
    const std::string_view whole = mantissa.substr(0, mantissa.find('.'));
    // Out of range, the value's power of ten is far from 0 either way.
    if (whole != "0")
        return qsizetype(whole.size()) - 1 + exponent > 0;
    const std::string_view fraction = mantissa.substr(std::min(mantissa.size(), whole.size() + 1));
    return -qsizetype(fraction.find_first_not_of('0')) - 1 + exponent > 0;
}

// The text with each number beyond a double written as a 0 of the same
// parts (sign, fraction, exponent), and those
// numbers' written forms with their place among all numbers. Strings are
// skipped; what is not JSON stays as it was, for the reader to refuse.
std::pair<std::string, std::vector<std::pair<std::size_t, std::string>>> narrow_numbers(std::string_view text)
{
    std::string narrowed;
    std::vector<std::pair<std::size_t, std::string>> wide;
    std::size_t copied = 0;
    std::size_t numbers = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\')
                    ++at;
            }
            ++at;
            continue;
        }
        const std::size_t end = (c == '-' || (c >= '0' && c <= '9')) ? number_end(text, at) : at;
        if (end == at) {
            ++at;
            continue;
        }
        const std::string_view number = text.substr(at, end - at);
        if (beyond_double(number)) {
            narrowed.append(text.substr(copied, at - copied));
            // The stand-in has the number's parts, so that what follows it
            // ends it, or fails to, just as before.
            narrowed += number.starts_with('-') ? "-0" : "0";
            if (number.find('.') != std::string_view::npos)
                narrowed += ".0";
            if (number.find_first_of("eE") != std::string_view::npos)
                narrowed += "e0";
            copied = end;
            wide.emplace_back(numbers, std::string(number));
        }
        ++numbers;
        at = end;
    }
    if (!wide.empty())
        narrowed.append(text.substr(copied));
    return {std::move(narrowed), std::move(wide)};
}

CounterTexts counter_texts(const std::string &processed, const std::string &matches, const std::string &guests)
{
    return CounterTexts{u"Processed Photos: "_s + QString::fromLatin1(processed),
                        u"Matches Found: "_s + QString::fromLatin1(matches),
                        u"Guests Loaded: "_s + QString::fromLatin1(guests)};
}

} // namespace

CounterTexts initial_counter_texts()
{
    return counter_texts("0", "0", "0");
}

std::optional<QString> decode_worker_log(QByteArrayView bytes)
{
    QString text;
    if (!decode_onto(text, bytes))
        return std::nullopt;
    return text;
}

std::optional<QString> read_worker_log(const QString &path)
{
    const std::optional<QByteArray> bytes = read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    return decode_worker_log(*bytes);
}

WorkerLogText::WorkerLogText(ViewLimits limits)
    : limits(limits)
{
}

bool WorkerLogText::line_may_fit(const char *bytes, qsizetype size, qsizetype &line_bytes) const
{
    const char *end = bytes + size;
    while (end != bytes && end[-1] != '\n' && end[-1] != '\r')
        --end;
    line_bytes = end == bytes ? line_bytes + size : bytes + size - end;
    // No UTF-8 character takes more than three bytes per UTF-16 unit.
    return line_bytes <= 3 * limits.longest_line + 3;
}

std::optional<WorkerLogChange> WorkerLogText::read(const QString &path, bool tail_wanted)
{
    found = Found::Nothing;
    found_bytes = QByteArray();
    RegularFile file(path);
    if (!file.isOpen())
        return std::nullopt;
    if (chunk.size() != CHUNK_SIZE)
        chunk.resize(CHUNK_SIZE);

    // How many bytes of the file are known to equal the kept ones.
    qsizetype same = 0;
    // The bytes of the line being read, as far as they are new.
    qsizetype line_bytes = 0;
    while (!file.atEnd()) {
        const qsizetype got = file.read(chunk.data(), chunk.size());
        if (got < 0) {
            found = Found::Nothing;
            found_bytes = QByteArray();
            return std::nullopt;
        }
        const char *const bytes = chunk.constData();
        if (found != Found::Nothing) {
            found_bytes.append(bytes, got);
            if (!line_may_fit(bytes, got, line_bytes)) {
                found = Found::Nothing;
                found_bytes = QByteArray();
                return std::nullopt;
            }
            continue;
        }
        const qsizetype comparable = std::min(got, kept.size() - same);
        const char *const keptAt = kept.constData() + same;
        if (std::memcmp(bytes, keptAt, size_t(comparable)) != 0) {
            const qsizetype differs = std::mismatch(bytes, bytes + comparable, keptAt).first - bytes;
            same += differs;
            found = Found::Whole;
            found_bytes.reserve(std::max(file.sizeHint(), same - differs + got));
            found_bytes.append(kept.constData(), same);
            found_bytes.append(bytes + differs, got - differs);
            if (!line_may_fit(bytes + differs, got - differs, line_bytes)) {
                found = Found::Nothing;
                found_bytes = QByteArray();
                return std::nullopt;
            }
            continue;
        }
        same += comparable;
        if (comparable < got) {
            found = Found::Tail;
            found_bytes.reserve(std::max(file.sizeHint() - same, got - comparable));
            found_bytes.append(bytes + comparable, got - comparable);
            if (!line_may_fit(bytes + comparable, got - comparable, line_bytes)) {
                found = Found::Nothing;
                found_bytes = QByteArray();
                return std::nullopt;
            }
        }
    }

    if (found == Found::Nothing) {
        if (same == kept.size())
            return std::nullopt;
        found = Found::Shrunk;
        found_size = same;
    }
    std::optional<WorkerLogChange> change;
    if (found == Found::Tail)
        change = take_tail(tail_wanted);
    else
        change = take_whole(found == Found::Whole ? QByteArrayView(found_bytes) : QByteArrayView(kept).first(same),
                            same);
    if (!change && found != Found::Nothing) {
        found = Found::Nothing;
        found_bytes = QByteArray();
    }
    return change;
}

std::optional<WorkerLogChange> WorkerLogText::take_whole(QByteArrayView bytes, qsizetype same)
{
    // Bytes that only differ in their line ends give the same text, which
    // then needs no decoding; they are kept so the next tick compares fast.
    if (same_text(kept, bytes, same)) {
        found_units = kept_units;
        found_last_line = kept_last_line;
        accept();
        return std::nullopt;
    }
    WorkerLogChange change;
    if (!decode_onto(change.text, bytes))
        return std::nullopt;
    const LineLengths lengths = line_lengths(change.text, 0);
    if (lengths.longest > limits.longest_line || change.text.size() > limits.total)
        return std::nullopt;
    found_units = change.text.size();
    found_last_line = lengths.last;
    return change;
}

std::optional<WorkerLogChange> WorkerLogText::take_tail(bool tail_wanted)
{
    QByteArrayView tail = found_bytes;
    // A CR that ended the kept bytes and this LF are one line end.
    if (kept.endsWith('\r') && tail.startsWith('\n'))
        tail = tail.sliced(1);
    QString part;
    if (!decode_onto(part, tail))
        return std::nullopt;
    const LineLengths lengths = line_lengths(part, kept_last_line);
    if (lengths.longest > limits.longest_line || kept_units + part.size() > limits.total)
        return std::nullopt;
    found_units = kept_units + part.size();
    found_last_line = lengths.last;
    if (part.isEmpty()) {
        accept();
        return std::nullopt;
    }
    if (tail_wanted && !kept.isEmpty())
        return WorkerLogChange{std::move(part), true};
    WorkerLogChange whole;
    if (!decode_onto(whole.text, kept))
        return std::nullopt;
    whole.text += part;
    return whole;
}

void WorkerLogText::accept()
{
    switch (found) {
    case Found::Nothing:
        return;
    case Found::Tail:
        kept.append(found_bytes);
        break;
    case Found::Whole:
        kept = std::move(found_bytes);
        break;
    case Found::Shrunk:
        kept.truncate(found_size);
        break;
    }
    kept_units = found_units;
    kept_last_line = found_last_line;
    found = Found::Nothing;
    found_bytes = QByteArray();
}

QString WorkerLogText::text() const
{
    return decode_worker_log(kept).value_or(QString());
}

bool WorkerLogText::isEmpty() const
{
    return kept.isEmpty();
}

void WorkerLogText::clear()
{
    kept = QByteArray();
    kept_units = 0;
    kept_last_line = 0;
    found = Found::Nothing;
    found_bytes = QByteArray();
}

std::optional<CounterTexts> parse_status(QByteArrayView bytes)
{
    // The JSON reader would skip a byte-order mark; the status file must not have one.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    auto [narrowed, wide] = narrow_numbers(std::string_view(bytes.data(), size_t(bytes.size())));
    const std::string_view text =
        wide.empty() ? std::string_view(bytes.data(), size_t(bytes.size())) : std::string_view(narrowed);
    CounterReader reader(std::move(wide));
    if (!Json::sax_parse(text.begin(), text.end(), &reader) || !reader.top_level_object)
        return std::nullopt;
    for (const Counter &counter : reader.counters) {
        if (!counter.integer)
            return std::nullopt;
    }
    return counter_texts(reader.counters[0].digits, reader.counters[1].digits, reader.counters[2].digits);
}

std::optional<CounterTexts> read_status(const QString &path)
{
    const std::optional<QByteArray> bytes = read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    return parse_status(*bytes);
}

} // namespace progress_display
