/*
 * Joins two byte buffers, the worker log's and the launcher's own, into one text of numbered
 * pieces. A query first finds out, from a piece number, a byte place or a UTF-16 count, which
 * buffer it falls in, then asks that buffer's line index. The launcher's index has a hidden piece
 * 0 before its first LF, which is why piece numbers shift by one on the way in and out.
 * launcher_index describes launcher_bytes as they stood when it was built, so a change to the
 * bytes must renew it.
 */
#include "base/activity_text.h"

#include <QByteArray>

#include <algorithm>

namespace activity_text {

qint64 units_in(QByteArrayView content, qint64 bytes)
{
    return log_lines::utf16_units(content, 0, 0, bytes);
}

// Walks from lead byte to lead byte, so content must start at a character. For "é" and an emoji
// with units 2, "é" takes one unit and two bytes; the emoji needs two units but one is left, so
// the result is 2.
qint64 bytes_for_units(QByteArrayView content, qint64 units)
{
    qint64 offset = 0;
    while (offset < content.size()) {
        const auto lead = static_cast<unsigned char>(content[offset]);
        // Characters past U+FFFF take four bytes in UTF-8 and a surrogate pair in UTF-16.
        const qint64 own = lead >= 0xF0 ? 2 : 1;
        if (units < own)
            break;
        units -= own;
        offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return offset;
}

ActivityText::ActivityText(const worker_log::WorkerLogText &worker_log)
    : worker_log(worker_log)
{
}

void ActivityText::append_line(const QString &line)
{
    if (isEmpty() && line.isEmpty())
        return;
    QByteArray bytes = line.toUtf8();
    // Each CR LF and lone CR starts a paragraph, as in a plain-text edit.
    bytes.replace("\r\n", "\n");
    // Must follow the CR LF pass: done first, it would turn "a\r\nb" into "a\n\nb", with an empty
    // paragraph between.
    bytes.replace('\r', '\n');
    // The LF goes before the line, so the first one can serve as the line end after the worker
    // log's text.
    launcher_bytes.append("\n");
    launcher_bytes.append(bytes);
    // The launcher's lines are few and short; a new index costs nothing.
    launcher_index = *log_lines::LineIndex::of(launcher_bytes.view());
}

void ActivityText::drop_launcher_lines()
{
    launcher_bytes.release();
    launcher_index.clear();
}

QByteArrayView ActivityText::content(qsizetype piece) const
{
    // With 3 worker pieces, piece 3 is the launcher's first line, which its index holds as piece
    // 1.
    const qsizetype workers = worker_pieces();
    if (piece < workers)
        return worker_index().content(worker_bytes(), piece);
    return launcher_index.content(launcher_bytes.view(), piece - workers + 1);
}

bool ActivityText::ends_line(qsizetype piece) const
{
    const qsizetype workers = worker_pieces();
    // The last worker piece may lack a line end in its own bytes; the launcher's first LF then
    // ends it.
    if (piece < workers)
        return worker_index().ends_line(worker_bytes(), piece) || (piece + 1 == workers && has_separator());
    return launcher_index.ends_line(launcher_bytes.view(), piece - workers + 1);
}

QString ActivityText::piece_text(qsizetype piece) const
{
    return QString::fromUtf8(content(piece));
}

Position ActivityText::end() const
{
    if (isEmpty())
        return Position();
    const qsizetype last = piece_count() - 1;
    return Position{last, content(last).size()};
}

Position ActivityText::normalized(Position position) const
{
    // At a real line end the position stays: before the line end and at the next line's start are
    // two different places.
    if (position.piece + 1 < piece_count() && position.offset >= content(position.piece).size()
        && !ends_line(position.piece))
        return Position{position.piece + 1, 0};
    return position;
}

qint64 ActivityText::place_of(Position position) const
{
    const qsizetype workers = worker_pieces();
    if (position.piece < workers)
        return worker_index().start(worker_bytes(), position.piece) + position.offset;
    // With 10 worker bytes, offset 2 in the launcher's first line is place 10 + 1 + 2 = 13.
    // Without a worker log the shift is -1, and the same position is place 2.
    return launcher_shift() + launcher_index.start(launcher_bytes.view(), position.piece - workers + 1)
        + position.offset;
}

Position ActivityText::position_at_place(qint64 place) const
{
    if (isEmpty())
        return Position();
    const qsizetype workers = worker_pieces();
    // The place just after the last worker byte still belongs to the worker log, before the
    // separating line end. Without launcher lines, larger places are clamped to it too.
    if (workers > 0 && (place <= worker_bytes().size() || launcher_pieces() == 0)) {
        const qint64 own = std::clamp<qint64>(place, 0, worker_bytes().size());
        const qsizetype piece = worker_index().piece_at(worker_bytes(), own);
        const qint64 offset = own - worker_index().start(worker_bytes(), piece);
        // The minimum pulls a place inside a line end back to the end of the content.
        return normalized(Position{piece, std::min(offset, content(piece).size())});
    }
    // Never before the first line's start.
    const qint64 own = std::clamp<qint64>(place - launcher_shift(), 1, launcher_bytes.size());
    const qsizetype piece = launcher_index.piece_at(launcher_bytes.view(), own);
    const qint64 offset = own - launcher_index.start(launcher_bytes.view(), piece);
    const qsizetype at = workers + piece - 1;
    return normalized(Position{at, std::min(offset, content(at).size())});
}

QString ActivityText::text(Position from, Position to) const
{
    if (to <= from)
        return QString();
    const qsizetype workers = worker_pieces();
    QString text;
    if (from.piece < workers) {
        const qint64 first = place_of(from);
        // A range that runs on into the launcher's lines takes the worker log to its last byte.
        const qint64 last = to.piece < workers ? place_of(to) : worker_bytes().size();
        // When decoding yields no value this part is empty, and a launcher part is still added.
        text = worker_log::decode_worker_log(worker_bytes().sliced(first, last - first)).value_or(QString());
        if (to.piece < workers)
            return text;
        // The launcher's bytes from the line end between the two texts on.
        const qint64 last_place = place_of(to) - launcher_shift();
        return text + QString::fromUtf8(launcher_bytes.view().first(last_place));
    }
    const qint64 first = place_of(from) - launcher_shift();
    const qint64 last = place_of(to) - launcher_shift();
    return QString::fromUtf8(launcher_bytes.view().sliced(first, last - first));
}

qint64 ActivityText::worker_units() const
{
    return worker_index().units_before(worker_bytes(), worker_bytes().size());
}

qint64 ActivityText::units_at(Position position) const
{
    if (isEmpty())
        return 0;
    const qsizetype workers = worker_pieces();
    if (position.piece < workers)
        return worker_index().units_before(worker_bytes(), place_of(position));
    // The launcher's first LF is the line end after the worker log's text, or nothing.
    const qint64 own = launcher_index.units_before(launcher_bytes.view(), place_of(position) - launcher_shift());
    // With launcher bytes "\nabc" and no worker log, the position after "b" has 3 units before it,
    // the hidden LF included, so the result is 2.
    return workers > 0 ? worker_units() + own : own - 1;
}

Position ActivityText::position_at_units(qint64 units) const
{
    if (isEmpty())
        return Position();
    // The parameter hides the method of the same name, hence this->.
    units = std::clamp<qint64>(units, 0, this->units());
    const qsizetype workers = worker_pieces();
    // Without a worker log, -1 lies below every clamped count, so the launcher's branch is taken.
    const qint64 in_worker_log = workers > 0 ? worker_units() : -1;
    if (units <= in_worker_log)
        return position_at_place(worker_index().offset_of_units(worker_bytes(), units));
    // Reverses units_at: with 10 worker units, 12 becomes 2, the separating LF and one character.
    // Without a worker log the hidden LF is added back.
    const qint64 own = workers > 0 ? units - in_worker_log : units + 1;
    return position_at_place(launcher_shift() + launcher_index.offset_of_units(launcher_bytes.view(), own));
}

} // namespace activity_text
