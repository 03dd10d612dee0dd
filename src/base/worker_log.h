#pragma once

// The worker log as the activity log shows it: its bytes decoded as text, and
// the read that finds what changed since the text last shown. Every failure to
// read the file means "nothing this tick"; only a regular file is read.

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

// What the activity log can lay out safely, in UTF-16 units. One line of 68
// million still lays out; from 70 million on the view's text layout gives up,
// and between 130 and 140 million it crashes. The view counts positions in
// 32 bits.
struct ViewLimits {
    qsizetype longest_line = 64'000'000;
    qsizetype total = 2'000'000'000;
};

// What one read of the worker log found that the view does not show yet.
struct WorkerLogChange {
    QString text;
    // Whether text only continues the last text; otherwise it is the whole text.
    bool appended = false;
};

// The worker-log text last shown, held as the file's bytes, and the read
// that finds what changed since. An unchanged log costs one read through a
// buffer that every tick reuses and a comparison, without decoding or
// allocating; a grown one decodes only its new bytes. The text is always the
// one a whole read of the file would give.
class WorkerLogText
{
public:
    explicit WorkerLogText(ViewLimits limits = ViewLimits());

    // Reads the file at path. Nothing when it cannot be read, is not valid
    // UTF-8, is beyond the limits, or its text equals the last text. Only
    // with tail_wanted may a grown log come back as just its new part.
    std::optional<WorkerLogChange> read(const QString &path, bool tail_wanted);

    // The last read's text becomes the last text; called once it is shown.
    void accept();

    QString text() const;
    bool isEmpty() const;
    void clear();

private:
    enum class Found { Nothing, Tail, Whole, Shrunk };

    // same: how many leading bytes equal the kept ones.
    std::optional<WorkerLogChange> take_whole(QByteArrayView bytes, qsizetype same);
    std::optional<WorkerLogChange> take_tail(bool tail_wanted);
    // Follows the length of the line being read through the next bytes;
    // false once it is too long to fit the limit whatever they decode to, so
    // that a file of one endless line is never read whole.
    bool line_may_fit(const char *bytes, qsizetype size, qsizetype &line_bytes) const;

    ViewLimits limits;
    QByteArray kept;
    // The text's size and the length of its last line, for the limits of a tail.
    qsizetype kept_units = 0;
    qsizetype kept_last_line = 0;
    QByteArray chunk;

    Found found = Found::Nothing;
    // The new bytes after kept (Tail) or the whole file (Whole); a file that
    // is a prefix of kept (Shrunk) leaves them empty and sets found_size.
    QByteArray found_bytes;
    qsizetype found_size = 0;
    qsizetype found_units = 0;
    qsizetype found_last_line = 0;
};

} // namespace worker_log
