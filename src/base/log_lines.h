#pragma once

// The lines of a log held as UTF-8 bytes with CR LF, CR or LF line ends, found
// in one pass that also checks the bytes are strict UTF-8. A line is held in
// pieces of at most PIECE_BYTES bytes, so that what the view lays out at once
// stays small however long a line is. The index keeps where the pass stood
// every MARK_BYTES bytes, not where each piece starts: the pieces near a
// place are found again by scanning from the mark before it, so that the
// index costs nothing per line and finding the lines costs what checking the
// bytes costs.

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>
#include <utility>
#include <vector>

namespace log_lines {

// A piece of a longer line ends after a space in its second half where there
// is one, else at a character boundary, never before a combining mark that
// belongs to the character in front of it where one of the last few can be.
inline constexpr qint64 PIECE_BYTES = 1024;
// How far past a piece's limit the choice of its end may look.
inline constexpr qint64 PIECE_LOOKAHEAD = 4;
inline constexpr qint64 MARK_BYTES = 32 * 1024;

// Pure: the UTF-16 units the valid UTF-8 of text[from, to) decodes to, each
// line end counting one; text holds the text from offset base on.
qint64 utf16_units(QByteArrayView text, qint64 base, qint64 from, qint64 to);

// Pure: whether two texts that start at a piece's start are the same once
// their line ends are LF; an LF first in b belongs to a CR just before it
// when after_cr.
bool same_text(QByteArrayView a, QByteArrayView b, bool after_cr);

// Where a scan stands between two calls.
struct ScanState {
    // The start of the piece being scanned: the last start found.
    qint64 piece_start = 0;
    // The next byte to look at.
    qint64 position = 0;
};

// Where the scan stood once it had all bytes before a multiple of MARK_BYTES,
// and how many pieces it had found by then, the one being scanned included.
struct Mark {
    ScanState state;
    qint64 pieces = 0;
};

// The starts of a text's pieces: none for an empty text, and one more after
// every line end, so that a text ending in a line end has an empty last piece.
class LineIndex
{
public:
    // Nothing when the bytes are not valid UTF-8.
    static std::optional<LineIndex> of(QByteArrayView text);

    qsizetype count() const { return qsizetype(pieces); }
    qint64 start(QByteArrayView text, qsizetype piece) const;
    // The piece that holds the byte at offset, or the last one.
    qsizetype piece_at(QByteArrayView text, qint64 offset) const;
    // The piece's bytes without its line end, and whether a line end follows.
    QByteArrayView content(QByteArrayView text, qsizetype piece) const;
    bool ends_line(QByteArrayView text, qsizetype piece) const;
    // Every start, for checks.
    std::vector<qint64> all_starts(QByteArrayView text) const;

    // The UTF-16 units before a byte offset, and the offset the first units
    // end at, which is never inside a character or a CR LF pair.
    qint64 units_before(QByteArrayView text, qint64 offset) const;
    qint64 offset_of_units(QByteArrayView text, qint64 units) const;

    // The marks kept for a text whose bytes from changed on are new: those
    // taken before it.
    qsizetype marks_kept_for(qint64 changed) const;
    const Mark &mark(qsizetype index) const { return marks[size_t(index)]; }
    // Room for this many marks, so that replace_from cannot fail.
    void reserve(qsizetype marks_wanted) { marks.reserve(size_t(marks_wanted)); }
    // Keeps the first marks_kept marks and appends those of the new bytes.
    void replace_from(qsizetype marks_kept, std::vector<Mark> &&added, qint64 pieces_now) noexcept;
    void clear();

private:
    // The starts found between a mark and the next one.
    const std::vector<qint64> &starts_after(QByteArrayView text, qsizetype mark) const;
    qsizetype mark_before_piece(qsizetype piece) const;
    void count_units_up_to(QByteArrayView text, qsizetype block) const;

    std::vector<Mark> marks;
    qint64 pieces = 0;
    // The last marks scanned again, with the starts found after each.
    mutable std::vector<std::pair<qsizetype, std::vector<qint64>>> scanned;
    // units_before_block[b]: the units before byte b * MARK_BYTES, for the blocks counted.
    mutable std::vector<qint64> units_before_block;
};

// Follows the bytes of a text as they arrive, checking them and taking its
// marks: from the start, or from a mark of an earlier text whose bytes up
// to the new ones were the same.
class Indexer
{
public:
    // A text from its first byte on.
    Indexer();
    // The bytes of index's text from changed on are new.
    Indexer(const LineIndex &index, qint64 changed);

    // Where the new text's bytes must be held from: the scan reads no byte before it.
    qint64 first_byte() const { return state.piece_start; }
    qsizetype marks_kept() const { return kept; }
    // The first piece that may differ from the earlier text's.
    qsizetype first_changed_piece() const { return first_changed; }

    // bytes are the new text from offset base on, as far as it has arrived;
    // with complete, all of it. False at the first byte that is not UTF-8.
    bool feed(QByteArrayView bytes, qint64 base, bool complete);

    // For LineIndex::replace_from.
    qsizetype added_count() const { return qsizetype(added.size()); }
    std::vector<Mark> &&added_marks() { return std::move(added); }
    qint64 pieces_now(qint64 text_size) const { return text_size == 0 ? 0 : pieces_before; }

private:
    ScanState state;
    qint64 pieces_before = 1;
    qsizetype first_changed = 0;
    qsizetype kept = 0;
    std::vector<Mark> added;
};

} // namespace log_lines
