#include "base/worker_log.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <utility>

using namespace Qt::StringLiterals;

namespace worker_log {

std::optional<QString> decode_worker_log(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of
    // waiting for more input; a byte-order mark is kept as a character.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    // A CR is never part of a multi-byte sequence, so the turn can follow the decoding.
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    return text;
}

std::optional<QString> read_worker_log(const QString &path)
{
    const std::optional<QByteArray> bytes = files::read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    return decode_worker_log(*bytes);
}

bool WorkerLogText::refresh(const QString &path)
{
    files::RegularFile file(path);
    if (!file.isOpen())
        return false;
    if (unshown_stamp && *unshown_stamp == file.stamp() && unshown_revision == revision)
        return false;
    std::optional<Reading> reading = read_change(file);
    if (!reading)
        return false;
    // New line ends around the same text change nothing that shows; the kept
    // bytes stay, so what the view holds of them stays valid.
    const bool after_cr = reading->keep > 0 && kept.data()[reading->keep - 1] == '\r';
    if (log_lines::same_text(kept.view().sliced(reading->keep), new_bytes(*reading), after_cr)) {
        remember_unshown(file);
        return false;
    }
    const TextChange change{reading->indexer.first_changed_piece(), reading->same_bytes, reading->grown};
    adopt(*reading);
    if (watcher != nullptr)
        watcher->workerLogChanged(change);
    return true;
}

std::optional<WorkerLogText::Reading> WorkerLogText::read_change(files::RegularFile &file)
{
    bool ended = false;
    const qint64 difference = compare_with_kept(file, ended);
    if (difference < 0)
        return std::nullopt;
    std::optional<Reading> reading;
    if (ended) {
        if (difference == kept.size())
            return std::nullopt;
        // A shorter file that holds only kept bytes: their start is the text.
        reading = begin_reading(difference, false);
        if (!reading->indexer.feed(new_bytes(*reading), reading->keep, true)) {
            remember_unshown(file);
            return std::nullopt;
        }
    } else {
        reading = begin_reading(difference, difference == kept.size());
        if (!read_rest(file, *reading, chunk.view())) {
            // The bytes read past the kept ones would stay in memory.
            kept.shrink_to_fit();
            return std::nullopt;
        }
    }
    // adopt cannot fail once the room is there.
    if (!reading->grown && reading->keep > 0)
        kept.reserve(reading->size);
    index.reserve(reading->indexer.marks_kept() + reading->indexer.added_count());
    return reading;
}

// Reads the file chunk by chunk against the kept bytes. Returns the offset of
// the first byte that differs from them (past their end, for a longer file),
// the chunk then holding the bytes read from there on; with ended, the file
// ended, at the returned offset, before any byte differed. -1 when a read fails.
qint64 WorkerLogText::compare_with_kept(files::RegularFile &file, bool &ended)
{
    chunk.reserve(files::READ_CHUNK_SIZE);
    qint64 same = 0;
    for (;;) {
        const qsizetype got = file.read(chunk.data(), files::READ_CHUNK_SIZE);
        if (got < 0)
            return -1;
        const qint64 comparable = std::min<qint64>(got, kept.size() - same);
        const char *const ours = kept.data() + same;
        qint64 equal = comparable;
        if (comparable > 0 && std::memcmp(chunk.data(), ours, size_t(comparable)) != 0)
            equal = std::mismatch(chunk.data(), chunk.data() + comparable, ours).first - chunk.data();
        if (equal < got) {
            // Keep the bytes from the difference on at the chunk's start.
            std::memmove(chunk.data(), chunk.data() + equal, size_t(got - equal));
            chunk.set_size(got - equal);
            ended = false;
            return same + equal;
        }
        same += got;
        if (file.atEnd()) {
            ended = true;
            return same;
        }
    }
}

WorkerLogText::Reading WorkerLogText::begin_reading(qint64 first_difference, bool grown) const
{
    Reading reading;
    reading.grown = grown;
    reading.indexer = log_lines::Indexer(index, first_difference);
    reading.keep = reading.indexer.first_byte();
    reading.size = first_difference;
    reading.same_bytes = first_difference;
    if (!grown)
        reading.staged.append(kept.view().sliced(reading.keep, first_difference - reading.keep));
    return reading;
}

// Where the bytes of the new text from keep on lie, as far as they are read.
QByteArrayView WorkerLogText::new_bytes(const Reading &reading) const
{
    if (reading.grown)
        return QByteArrayView(kept.data() + reading.keep, reading.size - reading.keep);
    return reading.staged.view();
}

void WorkerLogText::remember_unshown(const files::RegularFile &file)
{
    unshown_stamp = file.stamp();
    unshown_revision = revision;
}

// Reads the rest of the file into place, first_bytes first, checking and
// indexing each piece while it is fresh in the cache. False when a read
// fails or the bytes are not valid UTF-8, which is remembered with the file's
// stamp so that the same file is not read again.
bool WorkerLogText::read_rest(files::RegularFile &file, Reading &reading, QByteArrayView first_bytes)
{
    aligned_buffer::AlignedBuffer &into = reading.grown ? kept : reading.staged;
    // The bytes of into that belong to the new text.
    qint64 filled = reading.grown ? kept.size() : reading.staged.size();
    const qint64 into_base = reading.grown ? 0 : reading.keep;
    // Room for the file as it was opened; growing by half at least, a log
    // that grows every tick moves seldom.
    into.grow_to(std::max(filled + first_bytes.size(), file.sizeHint() - into_base) + files::READ_CHUNK_SIZE);
    std::memcpy(into.data() + filled, first_bytes.data(), size_t(first_bytes.size()));
    filled += first_bytes.size();
    const auto scan_filled = [&](bool complete) {
        reading.size = into_base + filled;
        if (!reading.grown)
            into.set_size(filled);
        if (reading.indexer.feed(new_bytes(reading), reading.keep, complete))
            return true;
        remember_unshown(file);
        return false;
    };
    if (!scan_filled(false))
        return false;
    while (!file.atEnd()) {
        into.grow_to(filled + files::READ_CHUNK_SIZE);
        const qsizetype got = file.read(into.data() + filled, files::READ_CHUNK_SIZE);
        if (got < 0)
            return false;
        filled += got;
        if (!scan_filled(false))
            return false;
    }
    return scan_filled(true);
}

void WorkerLogText::adopt(Reading &reading) noexcept
{
    if (reading.grown) {
        kept.set_size(reading.size);
    } else if (reading.keep == 0) {
        kept.swap(reading.staged);
    } else {
        kept.set_size(reading.keep);
        kept.append(reading.staged.view());
    }
    index.replace_from(reading.indexer.marks_kept(), reading.indexer.added_marks(),
                       reading.indexer.pieces_now(reading.size));
    ++revision;
}

void WorkerLogText::clear()
{
    kept.release();
    index.clear();
    ++revision;
    if (watcher != nullptr)
        watcher->workerLogChanged({});
}

void WorkerLogText::watch(TextWatcher *watching)
{
    watcher = watching;
}

QString WorkerLogText::text() const
{
    return decode_worker_log(kept.view()).value_or(QString());
}

} // namespace worker_log
