#pragma once

// The worker log as the activity log shows it: the file's bytes as last
// shown, with the index of their lines, and the read that finds what changed
// since. Every failure to read the file means "nothing this tick"; only a
// regular file is read.

#include "base/aligned_buffer.h"
#include "base/files.h"
#include "base/log_lines.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace worker_log {

// Pure: the worker log's bytes as text, strict UTF-8 with each CR LF and each
// lone CR turned into LF; a leading byte-order mark stays as U+FEFF. Nothing
// when a sequence is invalid or cut off at the end.
std::optional<QString> decode_worker_log(QByteArrayView bytes);

// The whole file decoded as above; nothing when it is missing or cannot be read.
std::optional<QString> read_worker_log(const QString &path);

// What changed in the text.
struct TextChange {
    // The pieces before it hold what they held.
    qsizetype first_piece = 0;
    // The bytes before it are the same.
    qint64 same_bytes = 0;
    // Whether the text only continues the one before.
    bool grown = false;
};

// Told of each change of the text, once it is made.
class TextWatcher
{
public:
    virtual void workerLogChanged(const TextChange &change) = 0;

protected:
    ~TextWatcher() = default;
};

// The worker-log text last shown, held once as the file's bytes. A tick
// that finds the log unchanged costs one read through a reused buffer and a
// comparison; one that finds it grown reads the new bytes straight into
// place and checks and indexes only those; one changed otherwise has the
// bytes from its first change on read into fresh memory. Another file in the
// log's place, or a long log changed other than by growing, is read whole
// into fresh memory while it is compared, then checked and indexed from its
// first change on, and takes the kept bytes' place without a copy. So a tick
// costs the read and the change; several MiB to read are read on a second
// thread while the first checks them. A log that could not be shown is not
// read again until the file's stamp or the text changes.
class WorkerLogText
{
public:
    WorkerLogText() = default;
    WorkerLogText(const WorkerLogText &) = delete;
    WorkerLogText &operator=(const WorkerLogText &) = delete;

    // Reads the file at path. When it can be read, is valid UTF-8 and its
    // text differs from the last text, it becomes the last text and the
    // watcher is told. Returns whether the text changed; on any failure,
    // a thrown one included, the last text stays as it was. A file that gave
    // nothing new (not valid UTF-8, or the same text with other line ends)
    // is not read again while its stamp and the last text stay the same.
    bool refresh(const QString &path);
    // Empties the text and tells the watcher.
    void clear();
    void watch(TextWatcher *watcher);

    bool isEmpty() const { return kept.size() == 0; }
    // The last text decoded; what the view shows of it costs no decoding.
    QString text() const;
    QByteArrayView bytes() const { return kept.view(); }
    const log_lines::LineIndex &pieces() const { return index; }

private:
    // What one read found that differs from the kept bytes.
    struct Reading {
        // The bytes before keep are the kept ones; the scan starts there.
        qint64 keep = 0;
        qint64 size = 0;
        // A grown log's new bytes lie in the kept buffer's room past its
        // size; any other change's lie in staged, whose first byte is the
        // text's at staged_base: keep, or the text's start for a log read whole.
        bool grown = false;
        qint64 staged_base = 0;
        qint64 same_bytes = 0;
        aligned_buffer::AlignedBuffer staged;
        log_lines::Indexer indexer;
    };

    std::optional<Reading> read_change(files::RegularFile &file, aligned_buffer::AlignedBuffer &room);
    std::optional<Reading> read_whole(files::RegularFile &file, aligned_buffer::AlignedBuffer &room);
    qint64 compare_with_kept(files::RegularFile &file, bool &ended);
    Reading begin_reading(qint64 first_difference, bool grown, aligned_buffer::AlignedBuffer &room) const;
    bool read_rest(files::RegularFile &file, Reading &reading, QByteArrayView first_bytes);
    QByteArrayView new_bytes(const Reading &reading) const;
    void remember_unshown(const files::RegularFile &file);
    void adopt(Reading &reading) noexcept;

    aligned_buffer::AlignedBuffer kept;
    log_lines::LineIndex index;
    // The piece of the file compared each tick, reused.
    aligned_buffer::AlignedBuffer chunk;
    // The room of bytes read apart from the kept ones, once the change was
    // shown: the old bytes a swap replaced, or the staged new ones copied
    // into place; discarded. A change other than growth in the next tick, as
    // at the next rotation, is read into it instead of fresh memory, which can
    // cost more than the read; any other tick gives it back.
    aligned_buffer::AlignedBuffer spare;
    TextWatcher *watcher = nullptr;
    // Bumped at every change of the kept bytes.
    quint64 revision = 0;
    // The file as it was opened for the last read that gave the kept bytes
    // or found them in it.
    std::optional<files::FileStamp> shown_stamp;
    // The file as it was at the last read that showed nothing new, and the
    // kept bytes it was compared with.
    std::optional<files::FileStamp> unshown_stamp;
    quint64 unshown_revision = 0;
};

} // namespace worker_log
