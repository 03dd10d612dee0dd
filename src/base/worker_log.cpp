#include "base/worker_log.h"

#include "base/files.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>

using namespace Qt::StringLiterals;

namespace worker_log {

namespace {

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

} // namespace

std::optional<QString> decode_worker_log(QByteArrayView bytes)
{
    QString text;
    if (!decode_onto(text, bytes))
        return std::nullopt;
    return text;
}

std::optional<QString> read_worker_log(const QString &path)
{
    const std::optional<QByteArray> bytes = files::read_whole_file(path);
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
    files::RegularFile file(path);
    if (!file.isOpen())
        return std::nullopt;
    if (chunk.size() != files::READ_CHUNK_SIZE)
        chunk.resize(files::READ_CHUNK_SIZE);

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

} // namespace worker_log
