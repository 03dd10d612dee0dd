#include "base/worker_log.h"

#include <QStringDecoder>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

using namespace Qt::StringLiterals;

namespace worker_log {

namespace {

// From this many bytes to read on, a second thread reads while the first
// checks and indexes what is read, so that the tick costs about the read.
constexpr qint64 READ_AHEAD_FROM = qint64(4) << 20;

// Reads a file into a buffer's room, chunk by chunk, on a thread of its own,
// while there is room for a whole chunk and until the file ends, a read fails
// or it is stopped. The buffer must stay where it is, and the file be left
// alone, until finish.
class ReadAhead
{
public:
    ReadAhead(files::RegularFile &file, char *buffer, qint64 from, qint64 room)
        : read_to(from), reader([this, &file, buffer, room](std::stop_token stop) { run(stop, file, buffer, room); })
    {
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;
    ~ReadAhead() { finish(); }

    // How far the buffer is filled once it is past seen, or the reading is
    // over, and whether it is over.
    std::pair<qint64, bool> wait_past(qint64 seen)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return read_to > seen || over; });
        return {read_to, over};
    }

    // Stops the reading and waits for it; then the file is the caller's again.
    void finish()
    {
        if (!reader.joinable())
            return;
        reader.request_stop();
        reader.join();
    }

    // After finish: whether a read failed.
    bool failed() const { return read_failed; }

private:
    void run(const std::stop_token &stop, files::RegularFile &file, char *buffer, qint64 room)
    {
        qint64 at = read_to;
        bool failed = false;
        while (!stop.stop_requested() && at + files::READ_CHUNK_SIZE <= room) {
            const qsizetype got = file.read(buffer + at, files::READ_CHUNK_SIZE);
            if (got < 0) {
                failed = true;
                break;
            }
            at += got;
            {
                const std::lock_guard lock(mutex);
                read_to = at;
            }
            changed.notify_one();
            if (file.atEnd())
                break;
        }
        {
            const std::lock_guard lock(mutex);
            read_failed = failed;
            over = true;
        }
        changed.notify_one();
    }

    std::mutex mutex;
    std::condition_variable changed;
    qint64 read_to;
    bool over = false;
    bool read_failed = false;
    // Last: the thread starts once the rest is in place.
    std::jthread reader;
};

// How many of the first count bytes of a and b are the same. b is read once
// and then not for a second: its next step is fetched ahead without a place
// in the outer caches, which keep what the window paints after the tick.
qint64 same_prefix(const char *a, const char *b, qint64 count)
{
    constexpr qint64 STEP = 4096;
    for (qint64 same = 0; same < count; same += STEP) {
        const qint64 step = std::min(STEP, count - same);
#if defined(__SSE2__)
        for (qint64 ahead = same + STEP; ahead < std::min(same + 2 * STEP, count); ahead += 64)
            _mm_prefetch(b + ahead, _MM_HINT_NTA);
#endif
        if (std::memcmp(a + same, b + same, size_t(step)) != 0)
            return same + (std::mismatch(a + same, a + same + step, b + same).first - (a + same));
    }
    return count;
}

enum class Filled { all, refused, failed };

// Reads the rest of the file into into's room from filled on, a long rest on
// a second thread, telling take after each read how far into is filled and
// whether the file ended; expected is how far it is filled at the end by the
// file's size when opened, for which there is room. Ends when the file does,
// a read fails or take refuses.
template <typename Take>
Filled fill_rest(files::RegularFile &file, aligned_buffer::AlignedBuffer &into, qint64 filled, qint64 expected,
                 Take &&take)
{
    if (!file.atEnd() && expected - filled >= READ_AHEAD_FROM) {
        ReadAhead ahead(file, into.data(), filled, into.capacity());
        bool taken = true;
        for (bool over = false; !over && taken;) {
            std::tie(filled, over) = ahead.wait_past(filled);
            taken = take(filled, false);
        }
        ahead.finish();
        if (!taken)
            return Filled::refused;
        if (ahead.failed())
            return Filled::failed;
    }
    while (!file.atEnd()) {
        into.grow_to(filled + files::READ_CHUNK_SIZE);
        const qsizetype got = file.read(into.data() + filled, files::READ_CHUNK_SIZE);
        if (got < 0)
            return Filled::failed;
        filled += got;
        if (!take(filled, false))
            return Filled::refused;
    }
    return take(filled, true) ? Filled::all : Filled::refused;
}

// From this size on, a log changed in place other than by growing is read
// whole: reading it whole costs the read and no copy, but holds the kept
// bytes and the new ones at once, which for smaller logs the memory they are
// held in, in steps of huge pages, makes more than twice the log.
constexpr qint64 READ_WHOLE_FROM = qint64(32) << 20;

// Whether the file is read whole: another file than the kept bytes were read
// from, as after a rotation, or the same one changed other than by growing.
bool read_anew(const files::FileStamp &now, const std::optional<files::FileStamp> &shown)
{
    if (!shown || now == *shown)
        return false;
    if (now.device != shown->device || now.file != shown->file)
        return true;
    return now.size <= shown->size && now.size >= READ_WHOLE_FROM;
}

} // namespace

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
    // The room the last change left serves this tick alone.
    aligned_buffer::AlignedBuffer room = std::move(spare);
    files::RegularFile file(path);
    if (!file.isOpen())
        return false;
    if (unshown_stamp && *unshown_stamp == file.stamp() && unshown_revision == revision)
        return false;
    std::optional<Reading> reading = read_change(file, room);
    if (!reading)
        return false;
    // New line ends around the same text change nothing that shows; the kept
    // bytes stay, so what the view holds of them stays valid.
    const bool after_cr = reading->keep > 0 && kept.data()[reading->keep - 1] == '\r';
    if (log_lines::same_text(kept.view().sliced(reading->keep), new_bytes(*reading), after_cr)) {
        remember_unshown(file);
        return false;
    }
    const TextChange change{reading->indexer.first_changed_piece(), reading->same_bytes,
                            reading->same_bytes == kept.size()};
    adopt(*reading);
    shown_stamp = file.stamp();
    if (watcher != nullptr)
        watcher->workerLogChanged(change);
    return true;
}

std::optional<WorkerLogText::Reading> WorkerLogText::read_change(files::RegularFile &file,
                                                                aligned_buffer::AlignedBuffer &room)
{
    // A room left by a longer log gives back what this one cannot need: it
    // may become the kept bytes' room.
    room.shrink_to(file.sizeHint() + files::READ_CHUNK_SIZE);
    if (read_anew(file.stamp(), shown_stamp)) {
        std::optional<Reading> reading = read_whole(file, room);
        if (reading)
            index.reserve(reading->indexer.marks_kept() + reading->indexer.added_count());
        return reading;
    }
    bool ended = false;
    const qint64 difference = compare_with_kept(file, ended);
    if (difference < 0)
        return std::nullopt;
    std::optional<Reading> reading;
    if (ended) {
        if (difference == kept.size()) {
            // The kept bytes are this file's: the next tick compares again.
            shown_stamp = file.stamp();
            return std::nullopt;
        }
        // A shorter file that holds only kept bytes: their start is the text.
        reading = begin_reading(difference, false, room);
        if (!reading->indexer.feed(new_bytes(*reading), reading->keep, true)) {
            remember_unshown(file);
            return std::nullopt;
        }
    } else {
        reading = begin_reading(difference, difference == kept.size(), room);
        if (!read_rest(file, *reading, chunk.view())) {
            // The bytes read past the kept ones would stay in memory.
            kept.shrink_to_fit();
            return std::nullopt;
        }
    }
    // adopt cannot fail once the room is there.
    if (!reading->grown && reading->staged_base > 0)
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
    ended = false;
    // Nothing to compare with: every byte is new.
    if (kept.size() == 0) {
        chunk.set_size(0);
        return 0;
    }
    chunk.reserve(files::READ_CHUNK_SIZE);
    qint64 same = 0;
    for (;;) {
        const qsizetype got = file.read(chunk.data(), files::READ_CHUNK_SIZE);
        if (got < 0)
            return -1;
        const qint64 equal = same_prefix(chunk.data(), kept.data() + same, std::min<qint64>(got, kept.size() - same));
        if (equal < got) {
            // Keep the bytes from the difference on at the chunk's start.
            std::memmove(chunk.data(), chunk.data() + equal, size_t(got - equal));
            chunk.set_size(got - equal);
            return same + equal;
        }
        same += got;
        if (file.atEnd()) {
            ended = true;
            return same;
        }
    }
}

// A change other than growth is staged in room.
WorkerLogText::Reading WorkerLogText::begin_reading(qint64 first_difference, bool grown,
                                                    aligned_buffer::AlignedBuffer &room) const
{
    Reading reading;
    reading.grown = grown;
    reading.indexer = log_lines::Indexer(index, first_difference);
    reading.keep = reading.indexer.first_byte();
    reading.size = first_difference;
    reading.same_bytes = first_difference;
    if (!grown) {
        reading.staged_base = reading.keep;
        reading.staged.swap(room);
        reading.staged.append(kept.view().sliced(reading.keep, first_difference - reading.keep));
    }
    return reading;
}

// Where the bytes of the new text from keep on lie, as far as they are read.
QByteArrayView WorkerLogText::new_bytes(const Reading &reading) const
{
    if (reading.grown)
        return QByteArrayView(kept.data() + reading.keep, reading.size - reading.keep);
    return reading.staged.view().sliced(reading.keep - reading.staged_base);
}

void WorkerLogText::remember_unshown(const files::RegularFile &file)
{
    unshown_stamp = file.stamp();
    unshown_revision = revision;
}

// Reads the rest of the file into place, first_bytes first, checking and
// indexing each piece while it is fresh in the cache. False when a read fails
// or the bytes are not valid UTF-8, which is remembered with the file's stamp
// so that the same file is not read again.
bool WorkerLogText::read_rest(files::RegularFile &file, Reading &reading, QByteArrayView first_bytes)
{
    aligned_buffer::AlignedBuffer &into = reading.grown ? kept : reading.staged;
    // The bytes of into that belong to the new text.
    qint64 filled = reading.grown ? kept.size() : reading.staged.size();
    const qint64 into_base = reading.grown ? 0 : reading.staged_base;
    const qint64 expected = file.sizeHint() - into_base;
    // Room for the file as it was opened; growing by half at least, a log
    // that grows every tick moves seldom.
    into.grow_to(std::max(filled + first_bytes.size(), expected) + files::READ_CHUNK_SIZE);
    if (!first_bytes.isEmpty())
        std::memcpy(into.data() + filled, first_bytes.data(), size_t(first_bytes.size()));
    filled += first_bytes.size();
    const auto take = [&](qint64 now_filled, bool complete) {
        reading.size = into_base + now_filled;
        if (!reading.grown)
            into.set_size(now_filled);
        return reading.indexer.feed(new_bytes(reading), reading.keep, complete);
    };
    const Filled result = take(filled, false) ? fill_rest(file, into, filled, expected, take) : Filled::refused;
    if (result == Filled::refused)
        remember_unshown(file);
    return result == Filled::all;
}

// Reads the whole file into room, grown to fit, comparing it with the kept
// bytes as it arrives and, from the first byte that differs on, checking and
// indexing it; then it takes the kept bytes' place without a copy. Nothing
// when the bytes are the same, a read fails or they are not valid UTF-8 (then
// remembered as in read_rest).
std::optional<WorkerLogText::Reading> WorkerLogText::read_whole(files::RegularFile &file,
                                                               aligned_buffer::AlignedBuffer &room)
{
    Reading reading;
    aligned_buffer::AlignedBuffer &into = reading.staged;
    into.swap(room);
    into.grow_to(file.sizeHint() + files::READ_CHUNK_SIZE);
    qint64 same = 0;
    bool differs = false;
    const auto take = [&](qint64 filled, bool complete) {
        into.set_size(filled);
        if (!differs) {
            const qint64 comparable = std::min(filled, kept.size());
            same += same_prefix(into.data() + same, kept.data() + same, comparable - same);
            // Before the end of the kept bytes, the same ones so far.
            if (same == comparable && (filled < kept.size() ? !complete : filled == kept.size()))
                return true;
            differs = true;
            reading.indexer = log_lines::Indexer(index, same);
            reading.keep = reading.indexer.first_byte();
            reading.same_bytes = same;
        }
        reading.size = filled;
        return reading.indexer.feed(new_bytes(reading), reading.keep, complete);
    };
    const Filled result = fill_rest(file, into, 0, file.sizeHint(), take);
    if (result == Filled::refused)
        remember_unshown(file);
    // The same bytes in another file, or touched: the next tick compares again.
    if (result == Filled::all && !differs)
        shown_stamp = file.stamp();
    if (result != Filled::all || !differs)
        return std::nullopt;
    return reading;
}

void WorkerLogText::adopt(Reading &reading) noexcept
{
    if (reading.grown) {
        kept.set_size(reading.size);
    } else {
        if (reading.staged_base == 0) {
            kept.swap(reading.staged);
        } else {
            kept.set_size(reading.keep);
            kept.append(reading.staged.view());
        }
        spare.swap(reading.staged);
        spare.discard();
    }
    index.replace_from(reading.indexer.marks_kept(), reading.indexer.added_marks(),
                       reading.indexer.pieces_now(reading.size));
    ++revision;
}

void WorkerLogText::clear()
{
    kept.release();
    spare.release();
    index.clear();
    shown_stamp.reset();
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
