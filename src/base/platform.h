#pragma once

// Everything that differs between Windows and the other desktops lives here.
// The rules take the platform as a parameter so that the Windows results can
// be checked on any machine; HOST is the platform this program was built for.

#include <QHash>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

enum class Os { Windows, Posix };

#ifdef Q_OS_WIN
inline constexpr Os HOST = Os::Windows;
#else
inline constexpr Os HOST = Os::Posix;
#endif

// The separator join puts between two parts.
QChar separator(Os os);

// On Windows both "\" and "/" separate; elsewhere only "/".
bool is_separator(Os os, QChar character);

// Joins two path parts with one separator. An empty first part gives the second
// alone; a first part that already ends with a separator gets no second one.
QString join(Os os, const QString &first, const QString &second);

// The folder part of a path; a root folder ("/", "C:\", and on Windows a
// share "\\server\share") is its own folder part.
QString directory_part(Os os, const QString &path);

// The line end between the lines of a text file this program writes.
std::string_view line_end(Os os);

// The worker interpreter inside the project folder's virtual environment.
QString interpreter_path(Os os, const QString &project_dir);

// The variable's value when it is set, even to an empty text; otherwise the fallback.
QString variable_or(const QProcessEnvironment &environment, const QString &name, const QString &fallback);

// The full path of the running executable.
QString running_executable_path();

// Whether a name is one Windows cannot keep as a folder name as it stands: it
// would cut a trailing dot or space, refuses < > " | ? * and characters below
// U+0020, and keeps the device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-COM9, LPT0-LPT9 and COM or LPT with a superscript 1, 2 or 3, with any
// extension, in any letter case) for the devices.
bool is_changed_or_refused_by_windows(const QString &name);

// Whether the file system takes names that differ only in letter case for one.
bool ignores_case(Os os);

// The form under which the file system finds a name: two names with one key
// open one entry. Windows upper-cases each UTF-16 unit with its own table (the
// letters without a capital of their own, such as "ß", "ı", "ς" and "ǅ", stay as
// they are, and nothing is normalised); elsewhere the key is the name itself.
QString folder_name_key(Os os, const QString &name);

// The entries of one folder as its file system tells them apart.
class FolderNames
{
public:
    FolderNames(Os os, const QStringList &existing);

    // The spelling that already holds the entry a name would open, when it is
    // another spelling than the name's own.
    std::optional<QString> other_spelling(const QString &name) const;
    void add(const QString &name);

private:
    Os os;
    QSet<QString> spellings;
    QHash<QString, QString> spelling_by_key;
};

// The form in which a full Windows path (as GetFullPathNameW gives it) reaches
// past MAX_PATH (260 characters) without the system's long-path setting or a
// manifest: "\\?\C:\..." for a drive, "\\?\UNC\server\share\..." for a
// share, with backslashes only. That form turns off the system's own clean-up
// of the path, which is why it must be full. A path in that form already, a
// device path ("\\.\...") and a relative path stay as they are, and so does
// every path elsewhere.
QString long_path_form(Os os, const QString &full_path);

// The system's own text for a failure. On Windows it comes as UTF-16 from the
// system, so that it reads right whatever the ANSI code page.
QString error_text(const std::error_code &error);

// A program of the Windows GUI subsystem has no standard streams; started from a
// console, it writes its lines there from now on. Elsewhere this does nothing.
void attach_to_parent_console();

// Whether the process has a standard error stream: a program of the Windows
// GUI subsystem started without a console, and whose starter gave it no file
// or pipe, has none. Elsewhere there always is one.
bool has_error_stream();

// Writes one line of UTF-8 text to a standard stream and flushes it. On a
// Windows console it goes as UTF-16, which the console shows right whatever
// its code page; to a file or a pipe the UTF-8 bytes go as they are.
void write_line(std::FILE *stream, std::string_view line);

// A message box that tells an operator without any stream why the program
// ends. Only Windows shows one; elsewhere there is always a stream.
void show_failure_box(const QString &title, const QString &text);

// Text from UTF-8 as it stands: QString::fromUtf8 drops a leading U+FEFF,
// which at the start of a name is a character of that name.
QString from_utf8(std::string_view bytes);

std::filesystem::path to_fs_path(const QString &path);
QString from_fs_path(const std::filesystem::path &path);

} // namespace platform
