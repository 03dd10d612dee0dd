#pragma once

// The lines of a log held as UTF-8 bytes with CR LF, CR or LF line ends, found
// in one pass that also checks the bytes are strict UTF-8. A line is held in
// pieces of at most PIECE_BYTES bytes, so that what the view lays out at once
// stays small however long a line is. The index keeps where each piece starts:
// 8 bytes a piece, nothing per character.

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace log_lines {

// A piece of a longer line ends after a space in its second half where there
// is one, else at a character boundary, never before a combining mark that
// belongs to the character in front of it where one of the last few can be.
inline constexpr qint64 PIECE_BYTES = 1024;
// How far past a piece's limit the choice of its end may look.
inline constexpr qint64 PIECE_LOOKAHEAD = 4;

// Pure: the UTF-16 units that valid UTF-8 bytes without CR decode to.
qint64 utf16_units(QByteArrayView bytes);

// Where a scan stands between two calls.
struct ScanState {
    // The start of the piece being scanned; the last start the scan gave.
    qint64 piece_start = 0;
    // The next byte to look at.
    qint64 position = 0;
    // The byte before position is a CR that ended a line, so an LF at
    // position belongs to it and the piece starts one byte later.
    bool after_cr = false;
};

// Checks bytes, which are the text from offset base on, as strict UTF-8 from
// state.position, and appends to starts the start of every piece found;
// starts.back() is state.piece_start and moves when an LF joins a CR before
// it. Without complete, more bytes may follow: the scan stops before a
// character or a choice of piece end that the next bytes may change, and
// goes on from there at the next call. False at the first invalid byte, or
// with complete at a character cut off by the end.
bool scan(QByteArrayView bytes, qint64 base, bool complete, ScanState &state, std::vector<qint64> &starts);

// Piece piece of the text from offset base on, whose pieces start at starts:
// its bytes without the line end, and whether a line end follows them.
QByteArrayView piece_content(QByteArrayView text, qint64 base, const std::vector<qint64> &starts, qsizetype piece);
bool piece_ends_line(QByteArrayView text, qint64 base, const std::vector<qint64> &starts, qsizetype piece);

// The starts of a text's pieces: none for an empty text, and one more after
// every line end, so that a text ending in a line end has an empty last piece.
class LineIndex
{
public:
    // Nothing when the bytes are not valid UTF-8.
    static std::optional<LineIndex> of(QByteArrayView bytes);

    qsizetype count() const { return qsizetype(starts.size()); }
    qint64 start(qsizetype piece) const { return starts[size_t(piece)]; }
    const std::vector<qint64> &all_starts() const { return starts; }

    // The piece that holds the byte at offset, or the last one.
    qsizetype piece_at(qint64 offset) const;
    // The first piece whose start or end can depend on a byte at offset or
    // later: a new scan of a text changed from offset on starts there.
    qsizetype first_piece_affected_by(qint64 offset) const;

    // The piece's bytes without its line end, in text.
    QByteArrayView content(QByteArrayView text, qsizetype piece) const;
    // Whether a line end follows the piece's content in text.
    bool ends_line(QByteArrayView text, qsizetype piece) const;

    // The UTF-16 units of the pieces before piece, line ends counting one.
    qint64 units_before(QByteArrayView text, qsizetype piece) const;
    // The piece whose units hold the unit at units, and the units before it.
    std::pair<qsizetype, qint64> piece_at_unit(QByteArrayView text, qint64 units) const;

    // Room for this many pieces, so that replace_from cannot fail.
    void reserve(qsizetype pieces);
    // Keeps the pieces before piece and appends tail, within the room.
    void replace_from(qsizetype piece, std::vector<qint64> &&tail) noexcept;
    void clear();

private:
    // Units of whole blocks of pieces, counted once when first asked for; a
    // block is small enough that counting within it costs little.
    static constexpr qsizetype BLOCK = 64;
    qint64 units_of_piece(QByteArrayView text, qsizetype piece) const;
    void count_blocks_up_to(QByteArrayView text, qsizetype block) const;

    std::vector<qint64> starts;
    // units_before_block[b]: the units before block b, for the blocks counted.
    mutable std::vector<qint64> units_before_block;
};

} // namespace log_lines
