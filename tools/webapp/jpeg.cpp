/*
 * Builds a small baseline JPEG in memory. A pattern of letters becomes one colour per 8x8 block,
 * and encode_blocks turns those colours into headers followed by Huffman-coded data. The code
 * tables serve twice: they are written into the header and also expanded into the codes used for
 * the data, so both must come from the same arrays or a decoder reads nonsense.
 */
#include "jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace webapp {

namespace {

struct Rgb {
    int r, g, b;
};

// Standard luminance DC table: code lengths 1..16 and the categories they code.
constexpr std::array<std::uint8_t, 16> DC_BITS{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 12> DC_VALUES{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Every block is flat, so the only AC symbol ever written is end-of-block.
constexpr std::array<std::uint8_t, 16> AC_BITS{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 1> AC_VALUES{0x00};

struct Code {
    std::uint16_t bits = 0;
    int length = 0;
};

// Canonical Huffman codes, indexed by symbol.
template <std::size_t N>
std::array<Code, 256> huffman_codes(const std::array<std::uint8_t, 16> &bits, const std::array<std::uint8_t, N> &values)
{
    // Codes of one length count upwards, and each step to the next length appends a zero bit.
    // DC_BITS gives category 0 the code 00, categories 1 to 5 the codes 010 to 110, and category 6
    // the code 1110. The counts in bits must add up to N, as next is not checked against the size
    // of values.
    std::array<Code, 256> codes{};
    std::uint16_t code = 0;
    std::size_t next = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[static_cast<std::size_t>(length - 1)]; ++i)
            codes[values[next++]] = {code++, length};
        code = static_cast<std::uint16_t>(code << 1);
    }
    return codes;
}

class BitWriter
{
public:
    explicit BitWriter(std::string &out) : out(out) {}
    void put(std::uint32_t bits, int length)
    {
        // Bits go out most significant first. A length of 0 writes nothing, which category 0
        // relies on.
        for (int i = length - 1; i >= 0; --i) {
            accumulator = static_cast<std::uint8_t>((accumulator << 1) | ((bits >> i) & 1U));
            if (++count == 8)
                flush_byte();
        }
    }
    // The last byte is filled with one bits, as the format asks.
    void finish()
    {
        // flush_byte sets count back to 0, so this adds at most seven bits, and none when the
        // output already ends on a whole byte.
        while (count != 0)
            put(1, 1);
    }

private:
    void flush_byte()
    {
        out.push_back(static_cast<char>(accumulator));
        // In the coded data 0xFF would start a marker, so a zero byte follows it. Header bytes go
        // straight to out and skip this step.
        if (accumulator == 0xFF)
            out.push_back('\0');
        accumulator = 0;
        count = 0;
    }
    std::string &out;
    std::uint8_t accumulator = 0;
    int count = 0;
};

void put16(std::string &out, int value)
{
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

void marker(std::string &out, std::uint8_t code, int length)
{
    // The length counts its own two bytes and the payload, but not the two marker bytes.
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(code));
    put16(out, length);
}

template <std::size_t N>
void huffman_table(std::string &out, int class_and_id, const std::array<std::uint8_t, 16> &bits,
                   const std::array<std::uint8_t, N> &values)
{
    marker(out, 0xC4, 2 + 1 + 16 + static_cast<int>(N));
    out.push_back(static_cast<char>(class_and_id));
    for (std::uint8_t b : bits)
        out.push_back(static_cast<char>(b));
    for (std::uint8_t v : values)
        out.push_back(static_cast<char>(v));
}

// Encodes an image made of flat 8x8 blocks, given row by row, as baseline JPEG
// with three components at full resolution.
std::string encode_blocks(const std::vector<Rgb> &blocks, int blocks_wide, int blocks_high)
{
    std::string out;
    out += "\xFF\xD8";
    marker(out, 0xE0, 16);
    out.append("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    marker(out, 0xDB, 67);
    out.push_back('\0');
    // With every divisor 1, the coefficients computed below are stored unscaled.
    out.append(64, '\x01');
    marker(out, 0xC0, 17);
    out.push_back(8);
    put16(out, blocks_high * 8);
    put16(out, blocks_wide * 8);
    out.push_back(3);
    for (char id = 1; id <= 3; ++id)
        out += {id, '\x11', '\0'};
    huffman_table(out, 0x00, DC_BITS, DC_VALUES);
    huffman_table(out, 0x10, AC_BITS, AC_VALUES);
    marker(out, 0xDA, 12);
    out.push_back(3);
    for (char id = 1; id <= 3; ++id)
        out += {id, '\0'};
    out += {'\0', '\x3F', '\0'};

    const auto dc_codes = huffman_codes(DC_BITS, DC_VALUES);
    const Code end_of_block = huffman_codes(AC_BITS, AC_VALUES)[0];
    BitWriter writer(out);
    std::array<int, 3> previous{0, 0, 0};
    for (const Rgb &colour : blocks) {
        const double luma = 0.299 * colour.r + 0.587 * colour.g + 0.114 * colour.b;
        const std::array<double, 3> ycc{luma, 128 + (colour.b - luma) / 1.772, 128 + (colour.r - luma) / 1.402};
        for (std::size_t k = 0; k < 3; ++k) {
            // The DC coefficient of a flat block is eight times its level shifted by 128.
            const int dc = static_cast<int>(std::lround(8 * (std::clamp(ycc[k], 0.0, 255.0) - 128)));
            // Only the difference from the same component's previous block is coded. Clamping
            // keeps dc within -1024 to 1016, so a difference is at most 2040 in size and its
            // category at most 11, the last one in DC_VALUES.
            const int diff = dc - previous[k];
            previous[k] = dc;
            int category = 0;
            for (int magnitude = std::abs(diff); magnitude != 0; magnitude >>= 1)
                ++category;
            const Code &code = dc_codes[static_cast<std::size_t>(category)];
            writer.put(code.bits, code.length);
            // A negative difference is shifted to start at 0: -3 has category 2 and becomes -3 + 4
            // - 1 = 0, written 00, while 3 is written 11.
            const int extra = diff < 0 ? diff + (1 << category) - 1 : diff;
            writer.put(static_cast<std::uint32_t>(extra), category);
            writer.put(end_of_block.bits, end_of_block.length);
        }
    }
    writer.finish();
    out += "\xFF\xD9";
    return out;
}

std::string from_pattern(const std::array<const char *, 8> &rows, Rgb background, Rgb skin, Rgb dark)
{
    std::vector<Rgb> blocks;
    for (const char *row : rows) {
        for (int x = 0; x < 8; ++x) {
            switch (row[x]) {
            case 'f': blocks.push_back(skin); break;
            case 'd': blocks.push_back(dark); break;
            default: blocks.push_back(background); break;
            }
        }
    }
    return encode_blocks(blocks, 8, 8);
}

Rgb hue(int seed, int lightness)
{
    const double angle = (seed * 67 % 360) * 3.14159265358979 / 180.0;
    // The three channels lie a third of a circle apart. With lightness 140 each stays between 50
    // and 230, so it fits a byte.
    auto channel = [&](double shift) { return static_cast<int>(lightness + 90 * std::cos(angle + shift)); };
    return {channel(0), channel(2.094), channel(4.189)};
}

} // namespace

std::string face_jpeg(int seed)
{
    static constexpr std::array<const char *, 8> face{
        "........", "..ffff..", ".fdffdf.", ".ffffff.", ".fdffdf.", ".ffddff.", "..ffff..", "........"};
    return from_pattern(face, hue(seed, 140), {224, 182, 150}, {60, 40, 40});
}

} // namespace webapp
