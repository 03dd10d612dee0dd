#include "base/log_lines.h"

#include <QChar>

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// On x86-64 the scan takes 32 bytes at a time where the processor has the
// instructions for it (AVX2, asked at run time), else 16.
#if defined(__x86_64__) && defined(__GNUC__)
#define LOG_LINES_WIDE_SCAN 1
#include <immintrin.h>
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

// The set bits of a mask, without the library call that std::popcount
// becomes where the processor's own instruction may be missing.
int bits_set(quint64 mask)
{
    mask = mask - ((mask >> 1) & 0x5555555555555555u);
    mask = (mask & 0x3333333333333333u) + ((mask >> 2) & 0x3333333333333333u);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return int((mask * 0x0101010101010101u) >> 56);
}

#if defined(LOG_LINES_WIDE_SCAN)
bool wide_scan_available()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// The checks a pair of bytes fails, one bit each, found by looking up the
// first byte's two halves and the second byte's upper half in three tables:
// the pair is wrong where a bit is set in all three lookups. A byte that must
// be the third or fourth of a sequence is checked apart, below.
constexpr char TOO_SHORT = 1 << 0;      // a lead or ASCII after a lead
constexpr char TOO_LONG = 1 << 1;       // a continuation after ASCII
constexpr char OVERLONG_3 = 1 << 2;     // E0 80..9F
constexpr char TOO_LARGE = 1 << 3;      // F4 90..BF, F5..FF
constexpr char SURROGATE = 1 << 4;      // ED A0..BF
constexpr char OVERLONG_2 = 1 << 5;     // C0, C1
constexpr char TOO_LARGE_1000 = 1 << 6; // F5..FF 80..8F
constexpr char OVERLONG_4 = 1 << 6;     // F0 80..8F
constexpr char TWO_CONTINUATIONS = char(1 << 7);
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;

[[gnu::target("avx2")]] inline __m256i nibble_lookup(__m256i indexes, char v0, char v1, char v2, char v3, char v4,
                                                     char v5, char v6, char v7, char v8, char v9, char v10, char v11,
                                                     char v12, char v13, char v14, char v15)
{
    const __m256i table = _mm256_setr_epi8(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v0,
                                           v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15);
    return _mm256_shuffle_epi8(table, indexes);
}

// Nonzero bytes where the 32 bytes of input, after those of previous, are not
// strict UTF-8; a sequence that input ends inside is not one of them.
[[gnu::target("avx2")]] inline __m256i utf8_errors(__m256i input, __m256i previous)
{
    const __m256i halves = _mm256_set1_epi8(0x0F);
    // The bytes one, two and three places before each byte.
    const __m256i carried = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i before1 = _mm256_alignr_epi8(input, carried, 15);
    const __m256i before2 = _mm256_alignr_epi8(input, carried, 14);
    const __m256i before3 = _mm256_alignr_epi8(input, carried, 13);
    const __m256i first_high = nibble_lookup(
        _mm256_and_si256(_mm256_srli_epi16(before1, 4), halves),
        // 0___: ASCII
        TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
        // 10__: a continuation
        TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS,
        // 1100, 1101: a lead of two
        TOO_SHORT | OVERLONG_2, TOO_SHORT,
        // 1110: a lead of three; 1111: of four, or no lead
        TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
    const __m256i first_low = nibble_lookup(
        _mm256_and_si256(before1, halves),
        CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000);
    const __m256i second_high = nibble_lookup(
        _mm256_and_si256(_mm256_srli_epi16(input, 4), halves),
        // 0___: ASCII
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
        // 1000, 1001, 101_: continuations
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | OVERLONG_3 | TOO_LARGE,
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | SURROGATE | TOO_LARGE,
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | SURROGATE | TOO_LARGE,
        // 11__: leads
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
    const __m256i pair_errors = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
    // Two places after a lead of three or four (E0..FF), or three after one of
    // four (F0..FF), a continuation must follow, where the pair checks found
    // two continuations in a row: the top bit of both must agree.
    const __m256i third = _mm256_subs_epu8(before2, _mm256_set1_epi8(char(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before3, _mm256_set1_epi8(char(0xF0 - 0x80)));
    const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    return _mm256_xor_si256(must_continue, pair_errors);
}

[[gnu::target("avx2")]] inline quint64 mask_of(__m256i low, __m256i high)
{
    return quint64(unsigned(_mm256_movemask_epi8(low))) | quint64(unsigned(_mm256_movemask_epi8(high))) << 32;
}
#endif

// What a scan does with the starts it finds.
struct CountingSink {
    qint64 count = 0;

    void push(qint64) { ++count; }
    // A piece starts after each set bit of ends, the byte at block + bit.
    void push_after(qint64, quint64 ends) { count += bits_set(ends); }
};

struct CollectingSink {
    std::vector<qint64> *starts;

    void push(qint64 start) { starts->push_back(start); }
    void push_after(qint64 block, quint64 ends)
    {
        for (; ends != 0; ends &= ends - 1)
            starts->push_back(block + std::countr_zero(ends) + 1);
    }
};

// The walk through a text, one call long. Offsets count from the text's
// start; the bytes begin at base.
template <typename Sink>
class Scanner
{
public:
    // state and sink are copies, which the compiler keeps in registers; the
    // caller takes them back after run.
    Scanner(QByteArrayView bytes, qint64 base, ScanState state, Sink sink)
        : data(reinterpret_cast<const unsigned char *>(bytes.data())), base(base), end(base + bytes.size()),
          state(state), sink(sink)
    {
    }

    // Without complete the bytes may go on: the scan stops before a character
    // or CR that the next byte may change.
    bool run(bool complete);

private:
    const unsigned char *bytes_at(qint64 offset) const { return data + (offset - base); }
    unsigned char at(qint64 offset) const { return *bytes_at(offset); }
    // Ends pieces of the line being scanned while it runs past a piece's
    // limit before line_end; known_end says whether line_end is where it ends.
    void end_long_pieces(qint64 line_end, bool known_end);
    qint64 piece_end(qint64 piece_start) const;
    template <int BYTES>
    bool plain_block(qint64 &position);
#if defined(LOG_LINES_WIDE_SCAN)
    [[gnu::target("avx2")]] void wide_blocks(qint64 &position);
#endif
    // 0 past a byte that is not UTF-8, -1 before bytes that may yet come.
    int scan_one(qint64 &position, bool complete);

    const unsigned char *data;
    qint64 base;
    qint64 end;

public:
    ScanState state;
    Sink sink;
};

template <typename Sink>
qint64 Scanner<Sink>::piece_end(qint64 piece_start) const
{
    const qint64 limit = piece_start + PIECE_BYTES;
    const qint64 half = piece_start + PIECE_BYTES / 2;
    qint64 from = limit;
#if defined(__SSE2__)
    // The last space, sixteen bytes at a time from the limit back.
    for (; from - 16 >= half; from -= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes_at(from - 16)));
        const unsigned spaces = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' '))));
        if (spaces != 0)
            return from - 16 + (31 - std::countl_zero(spaces)) + 1;
    }
#endif
    for (qint64 i = from - 1; i >= half; --i) {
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

template <typename Sink>
void Scanner<Sink>::end_long_pieces(qint64 line_end, bool known_end)
{
    // Where the line's end is not known yet, a piece's end is chosen only once
    // every byte the choice looks at is there.
    const qint64 needed = known_end ? PIECE_BYTES + 1 : PIECE_BYTES + PIECE_LOOKAHEAD;
    while (line_end - state.piece_start >= needed) {
        state.piece_start = piece_end(state.piece_start);
        sink.push(state.piece_start);
    }
}

// Takes a block of bytes (16 or 64) at once where it holds nothing but ASCII,
// two-byte characters and line ends, and no line ends a piece past its limit.
// False, with position as it was, where one byte needs a closer look.
template <typename Sink>
template <int BYTES>
bool Scanner<Sink>::plain_block(qint64 &position)
{
#if defined(__SSE2__)
    if (end - position < BYTES)
        return false;
    quint64 lf = 0;
    quint64 cr = 0;
    quint64 high = 0;
    quint64 continuation = 0;
    quint64 lead = 0;
    for (int part = 0; part < BYTES / 16; ++part) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes_at(position + 16 * part)));
        const int shift = 16 * part;
        lf |= quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))))) << shift;
        cr |= quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))))) << shift;
        const unsigned part_high = unsigned(_mm_movemask_epi8(block));
        if (part_high == 0)
            continue;
        high |= quint64(part_high) << shift;
        // As signed bytes, continuation bytes (0x80 to 0xBF) are below -64
        // and two-byte leads (0xC2 to 0xDF) between -63 and -32.
        continuation |= quint64(unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(-64))))) << shift;
        lead |= quint64(unsigned(_mm_movemask_epi8(
                    _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8(-63)), _mm_cmplt_epi8(block, _mm_set1_epi8(-32))))))
            << shift;
    }
    constexpr quint64 last = quint64(1) << (BYTES - 1);
    constexpr quint64 all = BYTES == 64 ? ~quint64(0) : (quint64(1) << BYTES) - 1;
    // A CR last ends a line of its own unless the byte after it is an LF.
    if ((cr & last) != 0 && (end - position == BYTES || at(position + BYTES) == '\n'))
        return false;
    if (high != 0 && ((high & ~(continuation | lead)) != 0 || (lead & last) != 0 || continuation != ((lead << 1) & all)))
        return false;
    // Each LF ends a line, and each CR without an LF after it.
    const quint64 ends = lf | (cr & ~(lf >> 1));
    if (ends == 0) {
        position += BYTES;
        if (position - state.piece_start >= PIECE_BYTES + PIECE_LOOKAHEAD)
            end_long_pieces(position, false);
        return true;
    }
    if (position + std::countr_zero(ends) - state.piece_start > PIECE_BYTES)
        return false;
    sink.push_after(position, ends);
    state.piece_start = position + (63 - std::countl_zero(ends)) + 1;
    position += BYTES;
    return true;
#else
    Q_UNUSED(position);
    return false;
#endif
}

#if defined(LOG_LINES_WIDE_SCAN)
// Takes blocks of 64 bytes of any strict UTF-8 while no line in them ends a
// piece past its limit and each CR in them is known to end a line or not;
// it stops at a character's start, never between a CR and its LF.
template <typename Sink>
void Scanner<Sink>::wide_blocks(qint64 &position)
{
    const __m256i lf_bytes = _mm256_set1_epi8('\n');
    const __m256i cr_bytes = _mm256_set1_epi8('\r');
    // The scan stands at a character's start: what came before is complete.
    __m256i previous = _mm256_setzero_si256();
    qint64 block = position;
    // Every block is checked whole, and the common case takes no branch that
    // depends on the bytes: such branches go wrong too often to pay.
    while (end - block >= 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes_at(block)));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes_at(block + 32)));
        const __m256i errors = _mm256_or_si256(utf8_errors(low, previous), utf8_errors(high, low));
        if (!_mm256_testz_si256(errors, errors))
            break;
        const quint64 lf = mask_of(_mm256_cmpeq_epi8(low, lf_bytes), _mm256_cmpeq_epi8(high, lf_bytes));
        const quint64 cr = mask_of(_mm256_cmpeq_epi8(low, cr_bytes), _mm256_cmpeq_epi8(high, cr_bytes));
        // Each LF ends a line, and each CR without an LF after it.
        quint64 ends = lf | (cr & ~(lf >> 1));
        if ((cr >> 63) != 0) {
            if (end - block == 64)
                break;
            // The LF after the block ends the line.
            if (at(block + 64) == '\n')
                ends &= ~(quint64(1) << 63);
        }
        const qint64 first_end = ends != 0 ? block + std::countr_zero(ends) : block + 64;
        if (first_end - state.piece_start > PIECE_BYTES) {
            // A line that ends past its piece's limit needs the closer look.
            if (ends != 0)
                break;
            previous = high;
            block += 64;
            if (block - state.piece_start >= PIECE_BYTES + PIECE_LOOKAHEAD)
                end_long_pieces(block, false);
            continue;
        }
        sink.push_after(block, ends);
        state.piece_start = ends != 0 ? block + 64 - std::countl_zero(ends) : state.piece_start;
        previous = high;
        block += 64;
    }
    if (block > position) {
        // Back to the start of a character the last block cut, or to a CR
        // whose LF is in the block not taken.
        const auto byte = [&](qint64 back) { return at(block - back); };
        if ((byte(1) == '\r' && block < end && at(block) == '\n') || byte(1) >= 0xC0)
            block -= 1;
        else if (byte(2) >= 0xE0)
            block -= 2;
        else if (byte(3) >= 0xF0)
            block -= 3;
    }
    position = block;
}
#endif

template <typename Sink>
int Scanner<Sink>::scan_one(qint64 &position, bool complete)
{
    const unsigned char byte = at(position);
    if (byte == '\n' || byte == '\r') {
        if (byte == '\r' && position + 1 == end && !complete)
            return -1;
        end_long_pieces(position, true);
        position += byte == '\r' && position + 1 < end && at(position + 1) == '\n' ? 2 : 1;
        state.piece_start = position;
        sink.push(position);
        return 1;
    }
    if (byte < 0x80) {
        ++position;
        return 1;
    }
    const int length = sequence_length(bytes_at(position), end - position);
    if (length < 0)
        return complete ? 0 : -1;
    position += length;
    return length;
}

template <typename Sink>
bool Scanner<Sink>::run(bool complete)
{
    qint64 position = state.position;
#if defined(LOG_LINES_WIDE_SCAN)
    const bool wide = wide_scan_available();
#endif
    while (position < end) {
#if defined(LOG_LINES_WIDE_SCAN)
        if (wide) {
            wide_blocks(position);
            if (position == end)
                break;
        }
#endif
        if (plain_block<64>(position) || plain_block<16>(position))
            continue;
        // One block byte by byte.
        const qint64 block_end = std::min(end, position + 16);
        int scanned = 1;
        while (position < block_end && (scanned = scan_one(position, complete)) > 0) {
        }
        if (scanned == 0)
            return false;
        if (scanned < 0)
            break;
        if (position - state.piece_start >= PIECE_BYTES + PIECE_LOOKAHEAD)
            end_long_pieces(position, false);
    }
    end_long_pieces(position, complete && position == end);
    state.position = position;
    return true;
}

template <typename Sink>
bool scan(QByteArrayView bytes, qint64 base, bool complete, ScanState &state, Sink &sink)
{
    Scanner<Sink> scanner(bytes, base, state, sink);
    const bool valid = scanner.run(complete);
    state = scanner.state;
    sink = scanner.sink;
    return valid;
}

} // namespace

qint64 utf16_units(QByteArrayView text, qint64 base, qint64 from, qint64 to)
{
    qint64 units = 0;
    for (qint64 i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i - base]);
        // One unit a character, two for one beyond U+FFFF, one for CR LF.
        units += !is_continuation(byte);
        units += byte >= 0xF0;
        units -= byte == '\n' && i > base && text[i - base - 1] == '\r';
    }
    return units;
}

bool same_text(QByteArrayView a, QByteArrayView b, bool after_cr)
{
    qsizetype i = 0;
    qsizetype k = after_cr && b.startsWith('\n') ? 1 : 0;
    while (i < a.size() && k < b.size()) {
        const char ca = a[i++];
        const char cb = b[k++];
        if ((ca == '\r' ? '\n' : ca) != (cb == '\r' ? '\n' : cb))
            return false;
        if (ca == '\r' && i < a.size() && a[i] == '\n')
            ++i;
        if (cb == '\r' && k < b.size() && b[k] == '\n')
            ++k;
    }
    return i == a.size() && k == b.size();
}

std::optional<LineIndex> LineIndex::of(QByteArrayView text)
{
    Indexer indexer;
    if (!indexer.feed(text, 0, true))
        return std::nullopt;
    LineIndex index;
    index.replace_from(0, indexer.added_marks(), indexer.pieces_now(text.size()));
    return index;
}

const std::vector<qint64> &LineIndex::starts_after(QByteArrayView text, qsizetype mark) const
{
    for (const auto &[scannedMark, starts] : scanned) {
        if (scannedMark == mark)
            return starts;
    }
    // A few stay: the view asks for the pieces around one place at a time.
    if (scanned.size() >= 4)
        scanned.erase(scanned.begin());
    scanned.emplace_back(mark, std::vector<qint64>());
    std::vector<qint64> &starts = scanned.back().second;
    ScanState state = marks[size_t(mark)].state;
    CollectingSink sink{&starts};
    const bool last = size_t(mark) + 1 == marks.size();
    // The count is known: room for it spares 32 KiB of empty lines a dozen
    // copies of their growing starts.
    starts.reserve(size_t((last ? pieces : marks[size_t(mark) + 1].pieces) - marks[size_t(mark)].pieces + 1));
    const qint64 stop = last ? text.size() : qint64(mark + 1) * MARK_BYTES;
    // The text was checked when the marks were taken.
    scan(text.first(stop), 0, last, state, sink);
    return starts;
}

qsizetype LineIndex::mark_before_piece(qsizetype piece) const
{
    // The first piece a mark's scan finds is its count's; the one it stands in is before.
    const auto after = std::upper_bound(marks.begin(), marks.end(), qint64(piece),
                                        [](qint64 wanted, const Mark &mark) { return wanted < mark.pieces - 1; });
    return qsizetype(after - marks.begin()) - 1;
}

qint64 LineIndex::start(QByteArrayView text, qsizetype piece) const
{
    const qsizetype mark = mark_before_piece(piece);
    const Mark &at = marks[size_t(mark)];
    if (piece == at.pieces - 1)
        return at.state.piece_start;
    return starts_after(text, mark)[size_t(piece - at.pieces)];
}

qsizetype LineIndex::piece_at(QByteArrayView text, qint64 offset) const
{
    if (marks.empty())
        return 0;
    const auto after = std::upper_bound(marks.begin(), marks.end(), offset,
                                        [](qint64 wanted, const Mark &mark) { return wanted < mark.state.piece_start; });
    const qsizetype mark = std::max<qsizetype>(0, qsizetype(after - marks.begin()) - 1);
    const std::vector<qint64> &starts = starts_after(text, mark);
    const qsizetype later = std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
    return qsizetype(marks[size_t(mark)].pieces - 1 + later);
}

QByteArrayView LineIndex::content(QByteArrayView text, qsizetype piece) const
{
    const qint64 from = start(text, piece);
    if (piece + 1 == count())
        return text.sliced(from);
    qint64 to = start(text, piece + 1);
    if (text[to - 1] == '\n' || text[to - 1] == '\r')
        to -= to - 2 >= from && text[to - 1] == '\n' && text[to - 2] == '\r' ? 2 : 1;
    return text.sliced(from, to - from);
}

bool LineIndex::ends_line(QByteArrayView text, qsizetype piece) const
{
    if (piece + 1 >= count())
        return false;
    const char before = text[start(text, piece + 1) - 1];
    return before == '\n' || before == '\r';
}

std::vector<qint64> LineIndex::all_starts(QByteArrayView text) const
{
    std::vector<qint64> starts;
    for (qsizetype mark = 0; mark < qsizetype(marks.size()); ++mark) {
        if (mark == 0)
            starts.push_back(marks[0].state.piece_start);
        const std::vector<qint64> &after = starts_after(text, mark);
        starts.insert(starts.end(), after.begin(), after.end());
    }
    return starts;
}

void LineIndex::count_units_up_to(QByteArrayView text, qsizetype block) const
{
    if (units_before_block.empty())
        units_before_block.push_back(0);
    while (qsizetype(units_before_block.size()) <= block) {
        const qint64 from = qint64(units_before_block.size() - 1) * MARK_BYTES;
        units_before_block.push_back(units_before_block.back() + utf16_units(text, 0, from, from + MARK_BYTES));
    }
}

qint64 LineIndex::units_before(QByteArrayView text, qint64 offset) const
{
    const qsizetype block = qsizetype(offset / MARK_BYTES);
    count_units_up_to(text, block);
    return units_before_block[size_t(block)] + utf16_units(text, 0, block * MARK_BYTES, offset);
}

qint64 LineIndex::offset_of_units(QByteArrayView text, qint64 units) const
{
    const qsizetype blocks = qsizetype(text.size() / MARK_BYTES);
    count_units_up_to(text, blocks);
    const auto after = std::upper_bound(units_before_block.begin(), units_before_block.begin() + blocks + 1, units);
    const qsizetype block = std::max<qsizetype>(0, qsizetype(after - units_before_block.begin()) - 1);
    qint64 counted = units_before_block[size_t(block)];
    qint64 offset = qint64(block) * MARK_BYTES;
    // A character the block's start cuts counts in the block before.
    while (offset < text.size() && is_continuation(static_cast<unsigned char>(text[offset])))
        ++offset;
    while (offset < text.size()) {
        const auto lead = static_cast<unsigned char>(text[offset]);
        const bool pair = lead == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n';
        // An LF first in a block may belong to the CR that ended the block before.
        const bool joined = lead == '\n' && offset > 0 && text[offset - 1] == '\r';
        const qint64 own = joined ? 0 : lead >= 0xF0 ? 2 : 1;
        if (counted + own > units)
            return offset;
        counted += own;
        offset += pair ? 2 : lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return text.size();
}

qsizetype LineIndex::marks_kept_for(qint64 changed) const
{
    return std::min<qsizetype>(qsizetype(marks.size()), qsizetype(changed / MARK_BYTES) + 1);
}

void LineIndex::replace_from(qsizetype marks_kept, std::vector<Mark> &&added, qint64 pieces_now) noexcept
{
    if (pieces_now == 0) {
        clear();
        return;
    }
    if (marks_kept == 0) {
        marks.swap(added);
    } else {
        marks.resize(size_t(marks_kept));
        marks.insert(marks.end(), added.begin(), added.end());
    }
    pieces = pieces_now;
    // The last kept mark's pieces end elsewhere now.
    std::erase_if(scanned, [marks_kept](const auto &entry) { return entry.first >= marks_kept - 1; });
    units_before_block.resize(std::min(units_before_block.size(), size_t(std::max<qsizetype>(1, marks_kept))));
}

void LineIndex::clear()
{
    marks = std::vector<Mark>();
    pieces = 0;
    scanned.clear();
    units_before_block = std::vector<qint64>();
}

Indexer::Indexer()
{
    added.push_back(Mark{state, pieces_before});
}

Indexer::Indexer(const LineIndex &index, qint64 changed)
{
    if (index.count() == 0) {
        added.push_back(Mark{state, pieces_before});
        return;
    }
    kept = index.marks_kept_for(changed);
    const Mark &from = index.mark(kept - 1);
    state = from.state;
    pieces_before = from.pieces;
    // The piece the mark stands in may end elsewhere now.
    first_changed = qsizetype(from.pieces - 1);
}

bool Indexer::feed(QByteArrayView bytes, qint64 base, bool complete)
{
    const qint64 end = base + bytes.size();
    for (;;) {
        const qint64 boundary = qint64(kept + qsizetype(added.size())) * MARK_BYTES;
        const qint64 stop = std::min(end, boundary);
        const bool last = complete && stop == end;
        CountingSink sink{pieces_before};
        if (!scan(bytes.first(stop - base), base, last, state, sink))
            return false;
        pieces_before = sink.count;
        if (stop < boundary || last)
            return true;
        added.push_back(Mark{state, pieces_before});
    }
}

} // namespace log_lines
