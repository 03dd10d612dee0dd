#include "base/aligned_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace aligned_buffer {

namespace {

char *aligned_in(void *block)
{
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto alignment = static_cast<std::uintptr_t>(ALIGNMENT);
    return static_cast<char *>(block) + ((alignment - address % alignment) % alignment);
}

#ifdef Q_OS_LINUX
// From this size on a buffer has pages of its own, mapped in steps of 2 MiB:
// growing it remaps them instead of copying, and it asks for huge pages, so
// that filling fresh memory costs one fault every 2 MiB instead of one every
// 4 KiB, several times faster where the system has them.
constexpr qsizetype MAPPED_FROM = qsizetype(4) << 20;
constexpr qsizetype MAP_STEP = qsizetype(2) << 20;

qsizetype mapped_size(qsizetype capacity)
{
    return (capacity + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
}
#endif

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
#ifdef Q_OS_LINUX
    // A buffer of its own pages keeps them, even shrunk below that size.
    if (mapped || capacity >= MAPPED_FROM) {
        const qsizetype size = mapped_size(capacity);
        void *moved = mapped ? ::mremap(block, size_t(room), size_t(size), MREMAP_MAYMOVE)
                             : ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        // Only advice: where the system has no huge pages, nothing changes.
        ::madvise(moved, size_t(size), MADV_HUGEPAGE);
        if (!mapped) {
            if (used > 0)
                std::memcpy(moved, start, size_t(used));
            std::free(block);
        }
        block = moved;
        start = static_cast<char *>(moved);
        shift = 0;
        room = size;
        mapped = true;
        return;
    }
#endif
    // realloc keeps the bytes, and moves large blocks by remapping their pages.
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
    std::swap(mapped, other.mapped);
}

void AlignedBuffer::shrink_to_fit() noexcept
{
    shrink_to(used);
}

void AlignedBuffer::shrink_to(qsizetype capacity) noexcept
{
    if (block == nullptr || room <= capacity)
        return;
    used = std::min(used, capacity);
#ifdef Q_OS_LINUX
    if (mapped) {
        // The pages past the capacity go back; the buffer keeps its place.
        const qsizetype size = mapped_size(std::max<qsizetype>(capacity, 1));
        if (size < room && ::munmap(static_cast<char *>(block) + size, size_t(room - size)) == 0)
            room = size;
        return;
    }
#endif
    void *smaller = std::realloc(block, size_t(capacity + ALIGNMENT));
    // Where it cannot shrink, the block stays as it was.
    if (smaller == nullptr)
        return;
    place_in(smaller, capacity + ALIGNMENT);
}

void AlignedBuffer::discard() noexcept
{
#ifdef Q_OS_LINUX
    // Only advice: where the system cannot take pages lazily, they stay.
    if (mapped)
        ::madvise(block, size_t(room), MADV_FREE);
#endif
    used = 0;
}

void AlignedBuffer::release() noexcept
{
#ifdef Q_OS_LINUX
    if (mapped)
        ::munmap(block, size_t(room));
    else
        std::free(block);
#else
    std::free(block);
#endif
    block = nullptr;
    start = nullptr;
    shift = 0;
    used = 0;
    room = 0;
    mapped = false;
}

} // namespace aligned_buffer
