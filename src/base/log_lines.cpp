#include "base/log_lines.h"

#include <QChar>

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace log_lines {

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the strict UTF-8 sequence that starts at bytes (2 to 4), 0
// when it is invalid, -1 when the available bytes end inside it.
int sequence_length(const unsigned char *bytes, qint64 available)
{
    const unsigned char lead = bytes[0];
    int length = 0;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // No overlong forms, no surrogates.
        lowest = lead == 0xE0 ? 0xA0 : 0x80;
        highest = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // No overlong forms, nothing beyond U+10FFFF.
        lowest = lead == 0xF0 ? 0x90 : 0x80;
        highest = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (i >= available)
            return -1;
        if (i == 1 ? bytes[1] < lowest || bytes[1] > highest : !is_continuation(bytes[i]))
            return 0;
    }
    return length;
}

char32_t code_point_at(const unsigned char *bytes)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return lead;
    if (lead < 0xE0)
        return char32_t(lead & 0x1F) << 6 | (bytes[1] & 0x3F);
    if (lead < 0xF0)
        return char32_t(lead & 0x0F) << 12 | char32_t(bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
    return char32_t(lead & 0x07) << 18 | char32_t(bytes[1] & 0x3F) << 12 | char32_t(bytes[2] & 0x3F) << 6
        | (bytes[3] & 0x3F);
}

// Marks, joiners and selectors shape the character before them.
bool joins_previous(char32_t code)
{
    switch (QChar::category(code)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return code == 0x200D || (code >= 0xFE00 && code <= 0xFE0F) || (code >= 0x1F3FB && code <= 0x1F3FF)
            || (code >= 0xE0100 && code <= 0xE01EF);
    }
}

// The walk through a text, one call of scan long.
class Scanner
{
public:
    Scanner(QByteArrayView bytes, qint64 base, ScanState &state, std::vector<qint64> &starts)
        : data(reinterpret_cast<const unsigned char *>(bytes.data())), base(base), end(base + bytes.size()),
          state(state), starts(starts)
    {
    }

    bool run(bool complete);

private:
    // Offsets count from the text's start; the bytes begin at base.
    const unsigned char *bytes_at(qint64 offset) const { return data + (offset - base); }
    unsigned char at(qint64 offset) const { return *bytes_at(offset); }
    // Ends pieces of the line being scanned while it runs past a piece's
    // limit before line_end; known_end says whether line_end is where it ends.
    void end_long_pieces(qint64 line_end, bool known_end);
    qint64 piece_end(qint64 piece_start) const;
    void skip_plain_bytes(qint64 &position);

    const unsigned char *data;
    qint64 base;
    qint64 end;
    ScanState &state;
    std::vector<qint64> &starts;
};

qint64 Scanner::piece_end(qint64 piece_start) const
{
    const qint64 limit = piece_start + PIECE_BYTES;
    const qint64 half = piece_start + PIECE_BYTES / 2;
    for (qint64 i = limit - 1; i >= half; --i) {
        if (at(i) == ' ')
            return i + 1;
    }
    qint64 boundary = limit;
    while (is_continuation(at(boundary)))
        --boundary;
    qint64 candidate = boundary;
    for (int step = 0; step < 16 && candidate > half; ++step) {
        if (!joins_previous(code_point_at(bytes_at(candidate))))
            return candidate;
        do
            --candidate;
        while (is_continuation(at(candidate)));
    }
    return boundary;
}

void Scanner::end_long_pieces(qint64 line_end, bool known_end)
{
    // Where the line's end is not known yet, a piece's end is chosen only once
    // every byte the choice looks at is there.
    const qint64 needed = known_end ? PIECE_BYTES + 1 : PIECE_BYTES + PIECE_LOOKAHEAD;
    while (line_end - state.piece_start >= needed) {
        state.piece_start = piece_end(state.piece_start);
        starts.push_back(state.piece_start);
    }
}

void Scanner::skip_plain_bytes(qint64 &position)
{
#if defined(__SSE2__)
    // Sixteen bytes at a time while they hold no line end and nothing beyond ASCII.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - position >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes_at(position)));
        const __m128i special = _mm_or_si128(block, _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
        const unsigned mask = unsigned(_mm_movemask_epi8(special));
        if (mask != 0) {
            position += std::countr_zero(mask);
            return;
        }
        position += 16;
        if (position - state.piece_start >= PIECE_BYTES + PIECE_LOOKAHEAD)
            end_long_pieces(position, false);
    }
#endif
    while (position < end && at(position) < 0x80 && at(position) != '\n' && at(position) != '\r')
        ++position;
}

bool Scanner::run(bool complete)
{
    qint64 position = state.position;
    if (state.after_cr && position < end) {
        state.after_cr = false;
        if (at(position) == '\n') {
            ++position;
            state.piece_start = position;
            starts.back() = position;
        }
    }
    while (position < end) {
        skip_plain_bytes(position);
        if (position == end)
            break;
        const unsigned char byte = at(position);
        if (byte == '\n' || byte == '\r') {
            end_long_pieces(position, true);
            qint64 length = 1;
            if (byte == '\r' && position + 1 < end && at(position + 1) == '\n')
                length = 2;
            // A CR at the end may yet get its LF.
            state.after_cr = byte == '\r' && position + 1 == end && !complete;
            position += length;
            state.piece_start = position;
            starts.push_back(position);
            continue;
        }
        const int length = sequence_length(bytes_at(position), end - position);
        if (length == 0 || (length < 0 && complete))
            return false;
        if (length < 0)
            break;
        position += length;
    }
    end_long_pieces(position, complete && position == end);
    state.position = position;
    return true;
}

} // namespace

qint64 utf16_units(QByteArrayView bytes)
{
    qint64 units = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // One unit a character, two for one beyond U+FFFF.
        units += !is_continuation(byte);
        units += byte >= 0xF0;
    }
    return units;
}

bool scan(QByteArrayView bytes, qint64 base, bool complete, ScanState &state, std::vector<qint64> &starts)
{
    return Scanner(bytes, base, state, starts).run(complete);
}

QByteArrayView piece_content(QByteArrayView text, qint64 base, const std::vector<qint64> &starts, qsizetype piece)
{
    const qint64 from = starts[size_t(piece)] - base;
    if (size_t(piece) + 1 == starts.size())
        return text.sliced(from);
    qint64 to = starts[size_t(piece) + 1] - base;
    if (piece_ends_line(text, base, starts, piece))
        to -= to - 2 >= from && text[to - 1] == '\n' && text[to - 2] == '\r' ? 2 : 1;
    return text.sliced(from, to - from);
}

bool piece_ends_line(QByteArrayView text, qint64 base, const std::vector<qint64> &starts, qsizetype piece)
{
    if (size_t(piece) + 1 >= starts.size())
        return false;
    const char before = text[starts[size_t(piece) + 1] - base - 1];
    return before == '\n' || before == '\r';
}

std::optional<LineIndex> LineIndex::of(QByteArrayView bytes)
{
    LineIndex index;
    if (bytes.isEmpty())
        return index;
    index.starts.push_back(0);
    ScanState state;
    if (!scan(bytes, 0, true, state, index.starts))
        return std::nullopt;
    return index;
}

qsizetype LineIndex::piece_at(qint64 offset) const
{
    const auto after = std::upper_bound(starts.begin(), starts.end(), offset);
    return std::max<qsizetype>(0, after - starts.begin() - 1);
}

qsizetype LineIndex::first_piece_affected_by(qint64 offset) const
{
    // A piece's start is chosen from at most a piece and its lookahead before
    // it, or from the line end before it: a CR and the byte after it.
    return piece_at(offset - PIECE_BYTES - PIECE_LOOKAHEAD - 2);
}

QByteArrayView LineIndex::content(QByteArrayView text, qsizetype piece) const
{
    return piece_content(text, 0, starts, piece);
}

bool LineIndex::ends_line(QByteArrayView text, qsizetype piece) const
{
    return piece_ends_line(text, 0, starts, piece);
}

qint64 LineIndex::units_of_piece(QByteArrayView text, qsizetype piece) const
{
    return utf16_units(content(text, piece)) + (ends_line(text, piece) ? 1 : 0);
}

void LineIndex::count_blocks_up_to(QByteArrayView text, qsizetype block) const
{
    if (units_before_block.empty())
        units_before_block.push_back(0);
    while (qsizetype(units_before_block.size()) <= block) {
        const qsizetype counted = qsizetype(units_before_block.size()) - 1;
        qint64 units = units_before_block.back();
        const qsizetype last = std::min(count(), (counted + 1) * BLOCK);
        for (qsizetype piece = counted * BLOCK; piece < last; ++piece)
            units += units_of_piece(text, piece);
        units_before_block.push_back(units);
    }
}

qint64 LineIndex::units_before(QByteArrayView text, qsizetype piece) const
{
    const qsizetype block = piece / BLOCK;
    count_blocks_up_to(text, block);
    qint64 units = units_before_block[size_t(block)];
    for (qsizetype i = block * BLOCK; i < piece; ++i)
        units += units_of_piece(text, i);
    return units;
}

std::pair<qsizetype, qint64> LineIndex::piece_at_unit(QByteArrayView text, qint64 units) const
{
    if (count() == 0)
        return {0, 0};
    const qsizetype blocks = (count() + BLOCK - 1) / BLOCK;
    count_blocks_up_to(text, blocks - 1);
    const auto after = std::upper_bound(units_before_block.begin(), units_before_block.begin() + blocks, units);
    const qsizetype block = std::max<qsizetype>(0, after - units_before_block.begin() - 1);
    qint64 before = units_before_block[size_t(block)];
    const qsizetype last = std::min(count(), (block + 1) * BLOCK);
    for (qsizetype piece = block * BLOCK; piece < last; ++piece) {
        const qint64 own = units_of_piece(text, piece);
        if (units < before + own || piece + 1 == last)
            return {piece, before};
        before += own;
    }
    return {last - 1, before};
}

void LineIndex::reserve(qsizetype pieces)
{
    starts.reserve(size_t(pieces));
}

void LineIndex::replace_from(qsizetype piece, std::vector<qint64> &&tail) noexcept
{
    if (piece == 0) {
        starts.swap(tail);
    } else {
        starts.resize(size_t(piece));
        starts.insert(starts.end(), tail.begin(), tail.end());
    }
    // A block whose pieces changed is counted again when next asked for.
    units_before_block.resize(std::min(units_before_block.size(), size_t(piece / BLOCK + 1)));
}

void LineIndex::clear()
{
    starts = std::vector<qint64>();
    units_before_block = std::vector<qint64>();
}

} // namespace log_lines
