/*
 * Opens, writes, lists and reads files, with one branch for the Windows API and one for POSIX
 * calls. Writing goes through OwnFile, which refuses links and anything but a regular file, or
 * through NewWholeFile, which fills a temporary file and renames it in commit. Both turn failures
 * into exceptions with path and reason, while RegularFile keeps its reason in error for the caller
 * to look at. Checks are made on the opened handle where possible, since a name can come to hold
 * something else between two calls. Error codes are saved before any further system call can
 * overwrite them.
 */
#include "base/files.h"

#include "base/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace files {

namespace {

using platform::HOST;

const QString NOT_REGULAR = u"not a regular file"_s;
const QString LINK_IN_PLACE = u"a link is in its place, and the launcher follows no link inside its data folder"_s;

[[noreturn]] void cannot_write(const QString &path, const QString &reason)
{
    throw std::runtime_error(u"Cannot write %1: %2"_s.arg(path, reason).toStdString());
}

[[noreturn]] void folder_is_a_link(const QString &path, const QString &folder)
{
    cannot_write(path, u"its folder %1 is a link, and the launcher follows no link inside its data folder"_s.arg(folder));
}

[[noreturn]] void cannot_create(const QString &folder, const QString &reason)
{
    throw std::runtime_error(u"Cannot create folder %1: %2"_s.arg(folder, reason).toStdString());
}

QString generic_text(int code)
{
    // For errno values; Windows codes go through system_text, as the two number their errors
    // differently.
    return platform::error_text(std::error_code(code, std::generic_category()));
}

// What a name holds: the name itself, not what a link there leads to.
enum class Kind { Missing, Folder, RegularFile, Link, Other };

#ifdef Q_OS_WIN

QString system_text(DWORD code)
{
    return platform::error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

// The path as the system takes it past MAX_PATH: made full by the system's
// own rules (the current folder, "." and "..", trailing dots), then in the
// long form.
std::wstring native(const QString &path)
{
    const std::wstring given = path.toStdWString();
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        // Returns the length without the terminating null on success, but with it when the buffer
        // is too small. A full path of 300 characters first gives 301, the buffer grows to that,
        // and the second call gives 300, which fits. It loops because the current folder may
        // change between calls.
        const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // The given path is passed on, so the call that uses it fails with a reason of its own.
        if (length == 0)
            return given;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    const QString form = platform::long_path_form(HOST, QString(reinterpret_cast<const QChar *>(full.data()),
                                                                static_cast<qsizetype>(full.size())));
    return form.toStdWString();
}

// Owns a handle for one scope; it cannot be copied, so the handle is closed once.
class Handle
{
public:
    explicit Handle(HANDLE handle) : handle(handle) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle()
    {
        if (isOpen())
            CloseHandle(handle);
    }

    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle; }

private:
    HANDLE handle;
};

// Symbolic links and junctions name another place; other reparse points
// (files held in the cloud, say) are the file itself.
Kind kind_of(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    DWORD attributes = 0;
    bool link = false;
    // Not every file system answers this query. The older call below gives no tag, so there any
    // reparse point counts as a link.
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        attributes = tag.FileAttributes;
        link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info))
            return Kind::Other;
        attributes = info.dwFileAttributes;
        link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (link)
        return Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Kind::Folder;
    // Pipes and consoles have handles too, but are not of the disk type.
    return GetFileType(handle) == FILE_TYPE_DISK ? Kind::RegularFile : Kind::Other;
}

Kind kind_at(const QString &path)
{
    // Backup semantics are needed to open a folder at all, and the reparse flag opens a link
    // itself. Full sharing lets others keep writing, renaming or deleting the file.
    const Handle opened(CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.isOpen()) {
        const DWORD error = GetLastError();
        // A name that cannot be examined, for want of access say, is Other and not Missing, so it
        // does not pass for a free one.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::Missing : Kind::Other;
    }
    return kind_of(opened.get());
}

// A folder, or a link to one.
bool is_folder(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes one folder; one already there is no failure. False with the reason otherwise.
bool create_one_folder(const QString &folder, QString *reason)
{
    if (CreateDirectoryW(native(folder).c_str(), nullptr))
        return true;
    // Saved first, because building the text may change the last error. The reason is filled in
    // even when the folder exists; callers use it only on false.
    const DWORD error = GetLastError();
    *reason = system_text(error);
    return error == ERROR_ALREADY_EXISTS;
}

#else

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// The last component of a path.
QString file_name(const QString &path)
{
    // "/tmp/a.log" gives "a.log", a path without separator comes back whole, and one that ends in
    // a separator gives an empty name.
    qsizetype at = path.size();
    while (at > 0 && !platform::is_separator(HOST, path[at - 1]))
        --at;
    return path.mid(at);
}

// Can tell a link only when info was filled without following it, as by lstat; stat describes the
// target.
Kind kind_of(const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return Kind::Link;
    if (S_ISDIR(info.st_mode))
        return Kind::Folder;
    return S_ISREG(info.st_mode) ? Kind::RegularFile : Kind::Other;
}

Kind kind_at(const QString &path)
{
    struct stat info{};
    // Only ENOENT means missing. A path that runs through a regular file fails with ENOTDIR and
    // counts as Other.
    if (::lstat(encoded(path).constData(), &info) != 0)
        return errno == ENOENT ? Kind::Missing : Kind::Other;
    return kind_of(info);
}

bool is_folder(const QString &path)
{
    struct stat info{};
    // Follows links, unlike kind_at, so a link to a folder passes as a folder.
    return ::stat(encoded(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool create_one_folder(const QString &folder, QString *reason)
{
    // The process's umask takes its bits off this mode.
    if (::mkdir(encoded(folder).constData(), 0777) == 0)
        return true;
    // Saved before generic_text, which may change errno.
    const int error = errno;
    *reason = generic_text(error);
    return error == EEXIST;
}

#endif

// Tested just before the file is opened: the folder a file goes into.
void refuse_a_folder_link(const QString &path)
{
    // Looks at the folder directly above the file, not at those further up. A bare file name has
    // no folder part, and nothing is tested.
    const QString folder = platform::directory_part(HOST, path);
    if (!folder.isEmpty() && kind_at(folder) == Kind::Link)
        folder_is_a_link(path, folder);
}

// Over empties an existing file before writing; Append keeps its bytes and writes after them.
enum class Mode { Over, Append };

// A file of the launcher's tree, open for writing: a regular file reached
// through no link, in a folder that is no link, opened without waiting.
class OwnFile
{
public:
    OwnFile(const QString &path, Mode mode);
    OwnFile(const OwnFile &) = delete;
    OwnFile &operator=(const OwnFile &) = delete;
    // Closes whatever an exception left open and ignores the result; finish is the call that
    // reports a failed close.
    ~OwnFile() { close(); }

    void write(std::string_view bytes);
    void finish();

private:
    // Closes by itself because a constructor that throws gets no destructor call. The reason is
    // built by the caller, before the close can change the system's error code.
    [[noreturn]] void fail(const QString &reason)
    {
        close();
        cannot_write(path, reason);
    }
    // May be called again: with nothing open it returns true.
    bool close();

    QString path;
#ifdef Q_OS_WIN
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int descriptor = -1;
#endif
};

#ifdef Q_OS_WIN

OwnFile::OwnFile(const QString &path, Mode mode) : path(path)
{
    // Comes before the open, which would otherwise create the file in the folder the link leads
    // to.
    refuse_a_folder_link(path);
    // Opens a link at the name itself, never what it leads to, so that it can be refused.
    const DWORD access = (mode == Mode::Append ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // OPEN_ALWAYS creates a missing file and leaves an existing one's bytes alone, so nothing is
    // lost before its kind is known. With FILE_APPEND_DATA and no general write access, each write
    // goes to the end of the file.
    handle = CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const QString reason = system_text(GetLastError());
        // Opening a folder this way fails merely as access denied, so the kind is looked up for a
        // clearer reason.
        switch (kind_at(path)) {
        case Kind::Link: cannot_write(path, LINK_IN_PLACE);
        case Kind::Folder:
        case Kind::Other: cannot_write(path, NOT_REGULAR);
        case Kind::Missing:
        case Kind::RegularFile: cannot_write(path, reason);
        }
    }
    // Asks the open handle and not the name, which may hold something else by now.
    switch (kind_of(handle)) {
    case Kind::RegularFile: break;
    case Kind::Link: fail(LINK_IN_PLACE);
    case Kind::Missing:
    case Kind::Folder:
    case Kind::Other: fail(NOT_REGULAR);
    }
    // The file pointer is at 0 after the open, so this cuts the file to nothing.
    if (mode == Mode::Over && !SetEndOfFile(handle))
        fail(system_text(GetLastError()));
}

void OwnFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so larger data goes out in pieces of up to 1 GiB.
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
        if (!WriteFile(handle, bytes.data(), piece, &written, nullptr) || written == 0)
            fail(system_text(GetLastError()));
        bytes.remove_prefix(written);
    }
}

bool OwnFile::close()
{
    if (handle == INVALID_HANDLE_VALUE)
        return true;
    const bool closed = CloseHandle(handle);
    // Reset even after a failed close, so that the destructor does not close the same handle
    // again.
    handle = INVALID_HANDLE_VALUE;
    return closed;
}

void OwnFile::finish()
{
    // The system may report a failed write only at the close, so its result counts.
    if (!close())
        cannot_write(path, system_text(GetLastError()));
}

#else

OwnFile::OwnFile(const QString &path, Mode mode) : path(path)
{
    // The file is opened inside the folder as it was opened, so nothing can
    // put a link in the folder's place in between.
    const QString folder = platform::directory_part(HOST, path);
    // With this value openat takes a bare file name relative to the current folder.
    int opened_folder = AT_FDCWD;
    if (!folder.isEmpty()) {
        // O_NOFOLLOW makes the open fail when the folder itself is a link; links further up the
        // path are followed.
        opened_folder = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened_folder < 0) {
            const int error = errno;
            // The error code for a link is hard to tell from others, so the name is looked at
            // again to choose the message.
            if (kind_at(folder) == Kind::Link)
                folder_is_a_link(path, folder);
            cannot_write(path, generic_text(error));
        }
    }
    const QByteArray name = encoded(file_name(path));
    // O_NONBLOCK keeps the open from waiting for a FIFO's reader, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. There is no O_TRUNC: the file is emptied only once it is
    // known to be regular.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : 0);
    do {
        descriptor = ::openat(opened_folder, name.constData(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    // Saved before fstatat and close can change errno; used only when the open failed.
    const int error = errno;
    struct stat info{};
    // Needs the folder's descriptor, so it runs before that is closed. It serves only to choose
    // the message.
    const bool found = descriptor < 0 && ::fstatat(opened_folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (opened_folder != AT_FDCWD)
        ::close(opened_folder);
    if (descriptor < 0) {
        if (found && kind_of(info) == Kind::Link)
            cannot_write(path, LINK_IN_PLACE);
        if (found && kind_of(info) != Kind::RegularFile)
            cannot_write(path, NOT_REGULAR);
        cannot_write(path, generic_text(error));
    }
    // Some devices and FIFOs open without error; they are refused here, on the descriptor itself.
    if (::fstat(descriptor, &info) != 0 || kind_of(info) != Kind::RegularFile)
        fail(NOT_REGULAR);
    if (mode == Mode::Over && ::ftruncate(descriptor, 0) != 0)
        fail(generic_text(errno));
}

void OwnFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), std::min<size_t>(bytes.size(), 1 << 30));
        // A signal came before any byte was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is given as the reason.
        if (written <= 0)
            fail(generic_text(written < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

bool OwnFile::close()
{
    if (descriptor < 0)
        return true;
    // Linux frees the descriptor even when close is interrupted. Closing again could hit a
    // descriptor another thread has just been given, so EINTR counts as closed.
    const bool closed = ::close(descriptor) == 0 || errno == EINTR;
    descriptor = -1;
    return closed;
}

void OwnFile::finish()
{
    if (!close())
        cannot_write(path, generic_text(errno));
}

#endif

// A short write is retried, so that the failure shows the system's reason.
bool write_all(QFile &file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const qint64 written = file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        // Zero ends the loop as a failure, since repeating a write without progress might never
        // finish.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool sync_to_disk(QFile &file)
{
    // Hands over what Qt still holds; the sync below knows only bytes the system has.
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

} // namespace

void write_over(const QString &path, std::string_view bytes)
{
    // Works on the existing file, which keeps its identity and access rights. A failure midway
    // leaves it emptied or partly written; NewWholeFile is for files that must appear whole.
    OwnFile file(path, Mode::Over);
    file.write(bytes);
    file.finish();
}

void append(const QString &path, std::string_view bytes)
{
    // The system puts each write at the current end, even when another process has added bytes
    // since the open.
    OwnFile file(path, Mode::Append);
    file.write(bytes);
    file.finish();
}

namespace {

const QString TEMPORARY_SUFFIX = u".part"_s;

// A new whole file's temporary name: this prefix, up to 16 hexadecimal digits
// and the suffix.
QString temporary_prefix(const QString &name)
{
    // For "log.txt" and the number 255 the whole name is ".log.txt-ff.part".
    return u"."_s + name + u"-"_s;
}

bool is_temporary_of(const QString &entry, const QString &name)
{
    const QString prefix = temporary_prefix(name);
    if (!entry.startsWith(prefix) || !entry.endsWith(TEMPORARY_SUFFIX))
        return false;
    // The length cannot be negative: the prefix ends in "-", which the suffix does not contain, so
    // the two cannot overlap. For name "a", ".a-1f.part" leaves "1f" and matches, while
    // ".a-b-1f.part", which belongs to "a-b", leaves "b-1f" and does not.
    const QStringView digits = QStringView(entry).sliced(prefix.size(), entry.size() - prefix.size() - TEMPORARY_SUFFIX.size());
    return !digits.isEmpty() && digits.size() <= 16 && std::all_of(digits.begin(), digits.end(), [](QChar c) {
        // Lower case only, as QString::number writes base 16.
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

} // namespace

// The temporary name never ends in the final name, so a leftover from a crash
// is never taken for the file. It is made new, so no link or FIFO can be at it.
NewWholeFile::NewWholeFile(const QString &path) : path(path)
{
    refuse_a_folder_link(path);
    const QFileInfo target(path);
    for (int attempt = 0;; ++attempt) {
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 16);
        file.setFileName(target.dir().filePath(temporary_prefix(target.fileName()) + suffix + TEMPORARY_SUFFIX));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return;
        // A new random name helps only when this one is taken; other errors, and the eleventh
        // failure, are reported.
        if (file.error() != QFileDevice::OpenError || !file.exists() || attempt == 10)
            cannot_write(path, file.errorString());
    }
}

NewWholeFile::~NewWholeFile()
{
    // Covers failures in append and commit as well as an object dropped without commit.
    if (!committed) {
        file.close();
        file.remove();
    }
}

void NewWholeFile::append(std::string_view bytes)
{
    if (!write_all(file, bytes))
        cannot_write(path, file.errorString());
}

void NewWholeFile::commit()
{
    // On disk before it has its name: a power cut must not leave a short file under it.
    if (!sync_to_disk(file))
        cannot_write(path, file.errorString());
    file.close();
    // Does not replace an existing file: QFile::rename returns false then, and the temporary file
    // is removed by the destructor.
    if (!file.rename(path))
        cannot_write(path, name_taken(path) ? u"a file of that name exists"_s : file.errorString());
    committed = true;
}

void remove_stale_temporaries(const QString &path, std::chrono::seconds untouched_for)
{
    const QFileInfo target(path);
    const QDir folder = target.dir();
    // With 3600 seconds, only leftovers last written more than an hour ago go, so a file another
    // process is still filling stays as long as it is written to often enough.
    const QDateTime written_before = QDateTime::currentDateTimeUtc().addSecs(-untouched_for.count());
    // Regular files only: a link of that name is nobody's leftover.
    for (const QString &entry : folder.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        const QFileInfo leftover(folder.filePath(entry));
        if (is_temporary_of(entry, target.fileName()) && leftover.lastModified() < written_before)
            QFile::remove(leftover.filePath());
    }
}

void make_folder(const QString &folder)
{
    // The folders that are missing, from the top down.
    QStringList missing;
    // Climbs until a folder exists. For "a/b/c" with only "a" there, missing becomes "a/b",
    // "a/b/c", the order in which they can be made.
    for (QString at = folder; !at.isEmpty() && !is_folder(at);) {
        missing.prepend(at);
        const QString up = platform::directory_part(HOST, at);
        // A root may be its own parent; without this test the climb would not end.
        if (up == at)
            break;
        at = up;
    }
    for (const QString &step : missing) {
        QString reason;
        if (!create_one_folder(step, &reason))
            cannot_create(folder, reason);
        // The step above also succeeds when a file has the name, or when another process made the
        // folder meanwhile; this tells the two apart.
        if (!is_folder(step))
            cannot_create(folder, generic_text(ENOTDIR));
    }
}

void make_own_folder(const QString &folder)
{
    QString reason;
    // Makes the last folder only, so the one above must exist.
    if (!create_one_folder(folder, &reason))
        cannot_create(folder, reason);
    // kind_at does not follow links, so a link to a folder, which make_folder accepts, is refused
    // here.
    switch (kind_at(folder)) {
    case Kind::Folder: return;
    case Kind::Link: cannot_create(folder, LINK_IN_PLACE);
    case Kind::Missing:
    case Kind::RegularFile:
    case Kind::Other: cannot_create(folder, generic_text(ENOTDIR));
    }
}

bool name_taken(const QString &path)
{
#ifdef Q_OS_WIN
    return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat info{};
    // Looks at the name itself, so a link that leads nowhere still counts as taken.
    return ::lstat(encoded(path).constData(), &info) == 0;
#endif
}

namespace {

// Returns the names in the order the system gives them. A missing folder gives an empty list; one
// that cannot be listed throws.
QStringList names_in(const QString &folder, bool folders_only)
{
    QStringList names;
#ifdef Q_OS_WIN
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
    HANDLE search = FindFirstFileExW((native(folder) + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return names;
        throw std::runtime_error(u"Cannot list folder %1: %2"_s.arg(folder, system_text(error)).toStdString());
    }
    do {
        // Built unit by unit: a leading U+FEFF is a character of the name.
        const QString name(reinterpret_cast<const QChar *>(found.cFileName), static_cast<qsizetype>(wcslen(found.cFileName)));
        const bool wanted = !folders_only || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        // Windows lists the folder itself and its parent as entries; the directory_iterator of the
        // other branch skips them.
        if (wanted && name != u"."_s && name != u".."_s)
            names.append(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    namespace fs = std::filesystem;
    const fs::path root = platform::to_fs_path(folder);
    std::error_code error;
    // Follows a link, so one that leads nowhere counts as a missing folder. Other errors are left
    // for the iterator to report.
    if (fs::status(root, error).type() == fs::file_type::not_found)
        return names;
    fs::directory_iterator entries(root, error);
    if (error)
        throw std::runtime_error(u"Cannot list folder %1: %2"_s.arg(folder, platform::error_text(error)).toStdString());
    for (const fs::directory_entry &entry : entries) {
        std::error_code ignored;
        // Follows links, so a link to a folder is listed among the folders; an entry that cannot
        // be examined is left out.
        if (!folders_only || fs::is_directory(entry.path(), ignored))
            names.append(platform::from_fs_path(entry.path().filename()));
    }
#endif
    return names;
}

} // namespace

QStringList entry_names(const QString &folder)
{
    return names_in(folder, false);
}

QStringList folder_names(const QString &folder)
{
    return names_in(folder, true);
}

RegularFile::RegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    // Follows a link at the name, unlike OwnFile, and lets others write, rename or delete the file
    // while it is read.
    HANDLE opened = CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder fails to open with a code that does not say so, hence the look at its kind.
        error = kind_at(path) == Kind::Folder ? NOT_REGULAR : system_text(code);
        return;
    }
    handle = opened;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (GetFileType(opened) != FILE_TYPE_DISK || !GetFileInformationByHandle(opened, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        || !GetFileInformationByHandleEx(opened, FileBasicInfo, &times, sizeof times)) {
        close();
        error = NOT_REGULAR;
        return;
    }
    at_open.device = info.dwVolumeSerialNumber;
    // The file's index comes in two 32-bit halves; together with the volume's number it identifies
    // the file under whatever name.
    at_open.file = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    at_open.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // In units of 100 ns.
    at_open.written_ns = times.LastWriteTime.QuadPart * 100;
    at_open.changed_ns = times.ChangeTime.QuadPart * 100;
#else
    // With O_NONBLOCK a FIFO opens at once instead of waiting for a writer, and the check below
    // then refuses it.
    descriptor = ::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        error = generic_text(errno);
        return;
    }
    struct stat info{};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        error = NOT_REGULAR;
        return;
    }
    at_open.device = quint64(info.st_dev);
    at_open.file = quint64(info.st_ino);
    at_open.size = qint64(info.st_size);
    // Whole seconds and the rest become one count: 2 s and 5 ns give 2,000,000,005.
    at_open.written_ns = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    at_open.changed_ns = qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
#endif
}

RegularFile::~RegularFile()
{
    close();
}

bool RegularFile::isOpen() const
{
#ifdef Q_OS_WIN
    // Null marks a closed file here: the constructor returns before storing INVALID_HANDLE_VALUE.
    return handle != nullptr;
#else
    return descriptor >= 0;
#endif
}

bool RegularFile::rewind()
{
    // The flag comes from the last read and no longer holds once reading starts over.
    ended = false;
#ifdef Q_OS_WIN
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) {
        error = system_text(GetLastError());
        return false;
    }
#else
    if (::lseek(descriptor, 0, SEEK_SET) != 0) {
        error = generic_text(errno);
        return false;
    }
#endif
    return true;
}

qsizetype RegularFile::read(char *into, qsizetype capacity)
{
    // Keeps the count within the 32 bits ReadFile takes; a larger capacity is filled by further
    // calls.
    const qsizetype wanted = std::min<qsizetype>(capacity, 1 << 30);
#ifdef Q_OS_WIN
    DWORD got = 0;
    if (!ReadFile(handle, into, DWORD(wanted), &got, nullptr)) {
        error = system_text(GetLastError());
        return -1;
    }
#else
    ssize_t got = -1;
    do {
        got = ::read(descriptor, into, size_t(wanted));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = generic_text(errno);
        return -1;
    }
#endif
    // A read that comes up short marks the end. A 10-byte file read with capacity 10 gives 10 and
    // is not ended until the next read gives 0; with capacity 11 the first read shows it. The
    // capacity must be above 0, or the end is never seen.
    ended = qsizetype(got) < wanted;
    return qsizetype(got);
}

void RegularFile::close()
{
#ifdef Q_OS_WIN
    if (handle != nullptr)
        CloseHandle(handle);
    handle = nullptr;
#else
    if (descriptor >= 0)
        ::close(descriptor);
    // Marks the file as closed, so the destructor's call after an earlier close does nothing.
    descriptor = -1;
#endif
}

std::optional<QByteArray> read_whole_file(const QString &path, qsizetype max_bytes)
{
    RegularFile file(path);
    // Turns down a file already too large before any memory is taken for it; one that grows
    // meanwhile is caught in the loop.
    if (!file.isOpen() || file.sizeHint() > max_bytes)
        return std::nullopt;
    QByteArray bytes;
    // One byte more than the size, so that a single read can come up short and show the end.
    bytes.reserve(file.sizeHint() + 1);
    for (;;) {
        // Adds at least as much as is already held, so a growing file is copied seldom.
        if (bytes.capacity() - bytes.size() < READ_CHUNK_SIZE)
            bytes.reserve(bytes.size() + std::max(bytes.size(), READ_CHUNK_SIZE));
        const qsizetype at = bytes.size();
        // Opens the whole capacity to the read; the resize after it cuts back to the bytes that
        // came, or to the old size after an error.
        bytes.resize(bytes.capacity());
        const qsizetype got = file.read(bytes.data() + at, bytes.size() - at);
        bytes.resize(got < 0 ? at : at + got);
        // Nothing partial is returned: an error or a byte too many gives up the whole content.
        if (got < 0 || bytes.size() > max_bytes)
            return std::nullopt;
        if (file.atEnd())
            return bytes;
    }
}

} // namespace files
