#include "base/aligned_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace aligned_buffer {

namespace {

char *aligned_in(void *block)
{
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto alignment = static_cast<std::uintptr_t>(ALIGNMENT);
    return static_cast<char *>(block) + ((alignment - address % alignment) % alignment);
}

} // namespace

AlignedBuffer::AlignedBuffer(AlignedBuffer &&other) noexcept
{
    swap(other);
}

AlignedBuffer &AlignedBuffer::operator=(AlignedBuffer &&other) noexcept
{
    AlignedBuffer(std::move(other)).swap(*this);
    return *this;
}

AlignedBuffer::~AlignedBuffer()
{
    release();
}

void AlignedBuffer::reserve(qsizetype capacity)
{
    if (capacity <= room)
        return;
    // realloc keeps the bytes, and on Linux moves a large block by remapping
    // its pages instead of copying them.
    void *grown = std::realloc(block, size_t(capacity + ALIGNMENT));
    if (grown == nullptr)
        throw std::bad_alloc();
    place_in(grown, capacity + ALIGNMENT);
}

// The block realloc gave may start elsewhere against the alignment than the
// old one: the bytes, at the old shift in it, move back into line.
void AlignedBuffer::place_in(void *moved, qsizetype block_size) noexcept
{
    block = moved;
    char *const aligned = aligned_in(moved);
    const qsizetype aligned_shift = aligned - static_cast<char *>(moved);
    if (aligned_shift != shift)
        std::memmove(aligned, static_cast<char *>(moved) + shift, size_t(used));
    start = aligned;
    shift = aligned_shift;
    room = block_size - aligned_shift;
}

void AlignedBuffer::grow_to(qsizetype size)
{
    if (size > room)
        reserve(std::max(size, room + room / 2));
}

void AlignedBuffer::set_size(qsizetype size) noexcept
{
    used = size;
}

void AlignedBuffer::append(QByteArrayView bytes)
{
    grow_to(used + bytes.size());
    if (!bytes.isEmpty())
        std::memcpy(start + used, bytes.data(), size_t(bytes.size()));
    used += bytes.size();
}

void AlignedBuffer::swap(AlignedBuffer &other) noexcept
{
    std::swap(block, other.block);
    std::swap(start, other.start);
    std::swap(shift, other.shift);
    std::swap(used, other.used);
    std::swap(room, other.room);
}

void AlignedBuffer::shrink_to_fit() noexcept
{
    if (block == nullptr || room == used)
        return;
    void *smaller = std::realloc(block, size_t(used + ALIGNMENT));
    // Where it cannot shrink, the block stays as it was.
    if (smaller == nullptr)
        return;
    place_in(smaller, used + ALIGNMENT);
}

void AlignedBuffer::release() noexcept
{
    std::free(block);
    block = nullptr;
    start = nullptr;
    shift = 0;
    used = 0;
    room = 0;
}

} // namespace aligned_buffer
