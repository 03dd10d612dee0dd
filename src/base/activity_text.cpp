#include "base/activity_text.h"

#include <QByteArray>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace activity_text {

qint64 units_in(QByteArrayView content, qint64 bytes)
{
    return log_lines::utf16_units(content.first(bytes));
}

qint64 bytes_for_units(QByteArrayView content, qint64 units)
{
    qint64 offset = 0;
    while (offset < content.size()) {
        const auto lead = static_cast<unsigned char>(content[offset]);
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
    bytes.replace('\r', '\n');
    if (launcher_index.count() > 0)
        launcher_bytes.append("\n");
    const qint64 start = launcher_bytes.size();
    launcher_bytes.append(bytes);
    std::vector<qint64> starts{start};
    log_lines::ScanState state{start, start, false};
    log_lines::scan(launcher_bytes.view().sliced(start), start, true, state, starts);
    launcher_index.reserve(launcher_index.count() + qsizetype(starts.size()));
    launcher_index.replace_from(launcher_index.count(), std::move(starts));
}

void ActivityText::drop_launcher_lines()
{
    launcher_bytes.release();
    launcher_index.clear();
}

QByteArrayView ActivityText::content(qsizetype piece) const
{
    const qsizetype workers = worker_pieces();
    if (piece < workers)
        return worker_log.pieces().content(worker_bytes(), piece);
    return launcher_index.content(launcher_bytes.view(), piece - workers);
}

bool ActivityText::ends_line(qsizetype piece) const
{
    const qsizetype workers = worker_pieces();
    if (piece < workers)
        return worker_log.pieces().ends_line(worker_bytes(), piece) || (piece + 1 == workers && has_separator());
    return launcher_index.ends_line(launcher_bytes.view(), piece - workers);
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
    if (position.piece + 1 < piece_count() && position.offset >= content(position.piece).size()
        && !ends_line(position.piece))
        return Position{position.piece + 1, 0};
    return position;
}

qint64 ActivityText::launcher_base() const
{
    return worker_pieces() > 0 ? worker_bytes().size() + 1 : 0;
}

qint64 ActivityText::place_of(Position position) const
{
    const qsizetype workers = worker_pieces();
    if (position.piece < workers)
        return worker_log.pieces().start(position.piece) + position.offset;
    return launcher_base() + launcher_index.start(position.piece - workers) + position.offset;
}

Position ActivityText::position_at_place(qint64 place) const
{
    if (isEmpty())
        return Position();
    const qsizetype workers = worker_pieces();
    const bool in_worker_log = workers > 0 && (place < launcher_base() || launcher_pieces() == 0);
    const log_lines::LineIndex &index = in_worker_log ? worker_log.pieces() : launcher_index;
    const qint64 own = std::max<qint64>(0, in_worker_log ? place : place - launcher_base());
    const qsizetype piece = index.piece_at(own);
    const qsizetype at = in_worker_log ? piece : workers + piece;
    return normalized(Position{at, std::min(own - index.start(piece), content(at).size())});
}

QString ActivityText::text(Position from, Position to) const
{
    if (to <= from)
        return QString();
    const qsizetype workers = worker_pieces();
    const auto byte_at = [&](Position position) {
        const QByteArrayView piece = content(position.piece);
        const QByteArrayView part = position.piece < workers ? worker_bytes() : launcher_bytes.view();
        return piece.data() - part.data() + position.offset;
    };
    QString text;
    if (from.piece < workers) {
        const qint64 first = byte_at(from);
        const qint64 last = to.piece < workers ? byte_at(to) : worker_bytes().size();
        text = worker_log::decode_worker_log(worker_bytes().sliced(first, last - first)).value_or(QString());
        if (to.piece < workers)
            return text;
        text += u'\n';
        from = Position{workers, 0};
    }
    const qint64 first = byte_at(from);
    text += QString::fromUtf8(launcher_bytes.view().sliced(first, byte_at(to) - first));
    return text;
}

qint64 ActivityText::worker_units() const
{
    return worker_log.pieces().units_before(worker_bytes(), worker_pieces());
}

qint64 ActivityText::units_at(Position position) const
{
    if (isEmpty())
        return 0;
    const qint64 own = units_in(content(position.piece), position.offset);
    const qsizetype workers = worker_pieces();
    if (position.piece < workers)
        return worker_log.pieces().units_before(worker_bytes(), position.piece) + own;
    return worker_units() + (has_separator() ? 1 : 0)
        + launcher_index.units_before(launcher_bytes.view(), position.piece - workers) + own;
}

Position ActivityText::position_at_units(qint64 units) const
{
    if (isEmpty())
        return Position();
    units = std::clamp<qint64>(units, 0, this->units());
    const qsizetype workers = worker_pieces();
    const qint64 in_worker_log = workers > 0 ? worker_units() : -1;
    if (units <= in_worker_log) {
        const auto [piece, before] = worker_log.pieces().piece_at_unit(worker_bytes(), units);
        return Position{piece, bytes_for_units(content(piece), units - before)};
    }
    const qint64 own = units - (workers > 0 ? in_worker_log + 1 : 0);
    const auto [piece, before] = launcher_index.piece_at_unit(launcher_bytes.view(), own);
    return Position{workers + piece, bytes_for_units(content(workers + piece), own - before)};
}

} // namespace activity_text
