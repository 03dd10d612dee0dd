#pragma once

// The launcher's file room: making files and folders, with failures that
// carry the path and the system's reason, and reading regular files.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

namespace files {

// The files and folders the launcher writes lie in its own tree below the data
// folder. The data folder itself, and the path leading to it, are the
// operator's: links there are followed. Below it nothing is: a name taken by a
// link, a FIFO or a device is refused with the path and the reason, a file is
// opened without waiting (a FIFO without a reader would hold the open for
// good), and the folder a file is written into must be a real folder.
// On Windows every path reaches the system in its long form
// (platform::long_path_form), so no path is cut at 260 characters.

// Over the earlier file of the same name, emptied first, with no temporary
// file: the cache records and the watch file are read by the AI worker under
// their own names. Throws std::runtime_error when the file cannot be written.
void write_over(const QString &path, std::string_view bytes);

// Adds the bytes at the file's end in one write, making the file when it is
// missing; the same rules and failures as write_over.
void append(const QString &path, std::string_view bytes);

// A new file that appears under its name only whole: the bytes go to a
// temporary file beside it, which commit() puts on disk and renames, never
// over an existing file. Until then, and after any failure, the name is
// untouched and the temporary file is removed. Every method throws
// std::runtime_error with the path and the system's reason.
class NewWholeFile
{
public:
    explicit NewWholeFile(const QString &path);
    NewWholeFile(const NewWholeFile &) = delete;
    NewWholeFile &operator=(const NewWholeFile &) = delete;
    ~NewWholeFile();

    void append(std::string_view bytes);
    void commit();

private:
    QString path;
    QFile file;
    bool committed = false;
};

// Removes what NewWholeFile for path left behind in a crash or power cut: the
// temporary files of its own naming beside path that nothing has written to
// for longer than untouched_for, so that a download still running in another
// launcher keeps its own. A leftover that cannot be removed stays; it never
// counts as the file.
void remove_stale_temporaries(const QString &path, std::chrono::seconds untouched_for);

// Makes the folder and the folders above it that are missing, following
// links: the data folder, where the operator may have put a link. Throws
// std::runtime_error when one cannot be made.
void make_folder(const QString &folder);

// Makes one folder of the launcher's own tree in a folder that exists; a
// folder already there is kept, anything else of that name (a link to a
// folder too) throws std::runtime_error.
void make_own_folder(const QString &folder);

// Whether something has that name; a link counts even when it leads nowhere.
bool name_taken(const QString &path);

// The names in a folder ("." and ".." left out); none when the folder is
// missing. Throws std::runtime_error when it cannot be listed.
QStringList entry_names(const QString &folder);

// Of those, the names of folders and of links to folders.
QStringList folder_names(const QString &folder);

// What tells one state of a file from another without reading it: which file
// it is, its size, and when its bytes and its entry were last changed.
struct FileStamp {
    quint64 device = 0;
    quint64 file = 0;
    qint64 size = 0;
    qint64 written_ns = 0;
    qint64 changed_ns = 0;

    bool operator==(const FileStamp &) const = default;
};

// A file opened for reading only when it is a regular file, or a link to one.
// The open itself never waits (a FIFO without a writer would hold it for
// good), and the test is made on what was opened, so nothing can be swapped
// in between the two.
class RegularFile
{
public:
    explicit RegularFile(const QString &path);
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    bool isOpen() const;

    // Why the file could not be opened, or the last read failed.
    QString errorText() const { return error; }

    // Back to the start, to send the file again; false on a failure.
    bool rewind();

    // The size when opened; the file may grow while it is read.
    qsizetype sizeHint() const { return qsizetype(at_open.size); }

    // The file as it was when opened.
    const FileStamp &stamp() const { return at_open; }

    // Up to capacity bytes, -1 on a failure. Fewer bytes than asked for
    // mean the end of the file as it was at that moment.
    qsizetype read(char *into, qsizetype capacity);

    // Whether the last read reached the end. Nothing more is read then: a
    // file that is emptied and written again in the meantime would give the
    // first part of one content and the rest of another.
    bool atEnd() const { return ended; }

private:
    void close();

#ifdef Q_OS_WIN
    void *handle = nullptr; // a HANDLE; null when not open
#else
    int descriptor = -1;
#endif
    FileStamp at_open;
    bool ended = false;
    QString error;
};

// The size of the pieces a regular file is read in.
inline constexpr qsizetype READ_CHUNK_SIZE = 1 << 20;

// The whole file, read until a short read; nothing when it is not a regular
// file, cannot be read, or holds more than max_bytes. A file larger than that
// by its size is not read at all, and one that never ends (a link to a file in
// /proc, say) is read only until it holds more: at most twice max_bytes, or
// max_bytes and READ_CHUNK_SIZE.
std::optional<QByteArray> read_whole_file(const QString &path,
                                          qsizetype max_bytes = std::numeric_limits<qsizetype>::max());

} // namespace files
