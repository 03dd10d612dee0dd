#pragma once

// A growable run of bytes whose start is aligned to a cache line. The kernel
// copies a file into such a buffer several times faster than into one that
// starts 16 bytes past a 32-byte boundary, as an ordinary heap block may.
// Growing keeps the bytes and never copies a large buffer where the system
// can move its pages instead.

#include <QByteArrayView>
#include <QtGlobal>

namespace aligned_buffer {

inline constexpr qsizetype ALIGNMENT = 64;

class AlignedBuffer
{
public:
    AlignedBuffer() = default;
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    AlignedBuffer(AlignedBuffer &&other) noexcept;
    AlignedBuffer &operator=(AlignedBuffer &&other) noexcept;
    ~AlignedBuffer();

    char *data() { return start; }
    const char *data() const { return start; }
    qsizetype size() const { return used; }
    qsizetype capacity() const { return room; }
    QByteArrayView view() const { return QByteArrayView(start, used); }

    // At least this much room; the bytes stay. Throws std::bad_alloc.
    void reserve(qsizetype capacity);
    // Room for size bytes, growing by half at least, so that a buffer filled
    // piece by piece is moved seldom. Throws std::bad_alloc.
    void grow_to(qsizetype size);
    // The size, within the capacity: bytes written past the size by hand
    // become part of the buffer.
    void set_size(qsizetype size) noexcept;
    // Throws std::bad_alloc.
    void append(QByteArrayView bytes);
    void swap(AlignedBuffer &other) noexcept;
    // Gives back the room past capacity, in the steps reserve takes it, bytes
    // there included.
    void shrink_to(qsizetype capacity) noexcept;
    // Gives back the room past the size, bytes written there included.
    void shrink_to_fit() noexcept;
    // Empties the buffer and keeps its room, whose bytes are no longer
    // needed: the system may take its pages back meanwhile. Filling it again
    // costs no fresh memory unless the system did.
    void discard() noexcept;
    // Gives the memory back.
    void release() noexcept;

private:
    void place_in(void *moved, qsizetype block_size) noexcept;

    void *block = nullptr;
    char *start = nullptr;
    // Where start lies in the block.
    qsizetype shift = 0;
    qsizetype used = 0;
    qsizetype room = 0;
    // Whether the block is pages of its own rather than from the heap.
    bool mapped = false;
};

} // namespace aligned_buffer
