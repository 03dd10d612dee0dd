#pragma once

// The activity log's text: the worker-log text last shown, then the lines the
// launcher wrote since, each a paragraph of its own. The worker-log text is
// not copied: its pieces are read where the worker log keeps them.

#include "base/aligned_buffer.h"
#include "base/log_lines.h"
#include "base/worker_log.h"

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <compare>

namespace activity_text {

// A place between two characters: a piece and a byte offset in its content,
// from 0 to the content's length, which is before the piece's line end.
struct Position {
    qsizetype piece = 0;
    qint64 offset = 0;

    auto operator<=>(const Position &) const = default;
};

// Pure: the UTF-16 units of the first bytes of a piece's content, and the
// bytes that hold the first units, rounded down to a character's start.
qint64 units_in(QByteArrayView content, qint64 bytes);
qint64 bytes_for_units(QByteArrayView content, qint64 units);

class ActivityText
{
public:
    explicit ActivityText(const worker_log::WorkerLogText &worker_log);

    // Adds a line at the end as a plain-text edit appends a paragraph: after
    // a line end of its own, except in an empty text, where an empty line
    // adds nothing.
    void append_line(const QString &line);
    void drop_launcher_lines();

    // The worker log's pieces come first, then the launcher's.
    qsizetype piece_count() const { return worker_pieces() + launcher_pieces(); }
    qsizetype worker_pieces() const { return worker_log.pieces().count(); }
    qsizetype launcher_pieces() const { return std::max<qsizetype>(0, launcher_index.count() - 1); }
    bool isEmpty() const { return piece_count() == 0; }
    QByteArrayView content(qsizetype piece) const;
    bool ends_line(qsizetype piece) const;
    QString piece_text(qsizetype piece) const;

    Position end() const;
    // The same place, at the start of the next piece where the piece is
    // part of a longer line and position is at its end.
    Position normalized(Position position) const;

    // Places count bytes: the worker log's, one for the line end between
    // the two texts where both are there, then the launcher's.
    qint64 place_of(Position position) const;
    Position position_at_place(qint64 place) const;
    QString text(Position from, Position to) const;
    QString text() const { return text(Position(), end()); }

    // The text counted in UTF-16 units, line ends counting one.
    qint64 units() const { return units_at(end()); }
    qint64 units_at(Position position) const;
    Position position_at_units(qint64 units) const;

private:
    QByteArrayView worker_bytes() const { return worker_log.bytes(); }
    const log_lines::LineIndex &worker_index() const { return worker_log.pieces(); }
    bool has_separator() const { return worker_pieces() > 0 && launcher_pieces() > 0; }
    qint64 worker_units() const;
    // A launcher place is its byte's offset in launcher_bytes plus this.
    qint64 launcher_shift() const { return worker_pieces() > 0 ? worker_bytes().size() : -1; }

    const worker_log::WorkerLogText &worker_log;
    // The launcher's lines, each after an LF: the first LF is the line end
    // between the two texts, and the piece before it is never shown. They hold
    // no CR.
    aligned_buffer::AlignedBuffer launcher_bytes;
    log_lines::LineIndex launcher_index;
};

} // namespace activity_text
