#include "base/platform.h"

#include <QDir>
#include <QStringDecoder>

#include <array>
#include <cstdio>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>

#include <io.h>
#endif

using namespace Qt::StringLiterals;

namespace platform {

QChar separator(Os os)
{
    return os == Os::Windows ? u'\\' : u'/';
}

bool is_separator(Os os, QChar character)
{
    return character == u'/' || (os == Os::Windows && character == u'\\');
}

QString join(Os os, const QString &first, const QString &second)
{
    if (first.isEmpty())
        return second;
    if (is_separator(os, first.back()))
        return first + second;
    return first + separator(os) + second;
}

QString variable_or(const QProcessEnvironment &environment, const QString &name, const QString &fallback)
{
    return environment.contains(name) ? environment.value(name) : fallback;
}

namespace {

// The root a Windows path starts with that no folder part may cut: a drive
// ("C:") or a share ("\\server\share"); empty elsewhere.
QString windows_root_prefix(const QString &path)
{
    if (path.size() >= 2 && path[1] == u':')
        return path.left(2);
    if (path.size() >= 2 && is_separator(Os::Windows, path[0]) && is_separator(Os::Windows, path[1])) {
        qsizetype at = 2;
        for (int part = 0; part < 2; ++part) {
            while (at < path.size() && !is_separator(Os::Windows, path[at]))
                ++at;
            if (part == 0 && at < path.size())
                ++at;
        }
        return path.left(at);
    }
    return {};
}

} // namespace

QString directory_part(Os os, const QString &path)
{
    const QString drive = os == Os::Windows ? windows_root_prefix(path) : QString();
    const QString rest = path.mid(drive.size());

    qsizetype last = rest.size() - 1;
    while (last >= 0 && !is_separator(os, rest[last]))
        --last;
    const QString head = rest.left(last + 1);

    qsizetype end = head.size();
    while (end > 0 && is_separator(os, head[end - 1]))
        --end;
    // A head made of separators only is the root and stays as it is.
    return drive + (end == 0 ? head : head.left(end));
}

std::string_view line_end(Os os)
{
    return os == Os::Windows ? "\r\n" : "\n";
}

QString interpreter_path(Os os, const QString &project_dir)
{
    const QString venv = join(os, project_dir, u"venv"_s);
    if (os == Os::Windows)
        return join(os, join(os, venv, u"Scripts"_s), u"python.exe"_s);
    return join(os, join(os, venv, u"bin"_s), u"python"_s);
}

QString running_executable_path()
{
#ifdef Q_OS_WIN
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw std::runtime_error("Cannot find the running program's path");
        if (length < buffer.size())
            return QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("Cannot find the running program's path: " + error.message());
    return from_fs_path(target);
#endif
}

bool is_changed_or_refused_by_windows(const QString &name)
{
    if (name.endsWith(u'.') || name.endsWith(u' '))
        return true;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"<>\"|?*").contains(c))
            return true;
    }
    // The device names hold with an extension too, and before it Windows drops spaces.
    QString base = name.left(name.indexOf(u'.'));
    while (base.endsWith(u' '))
        base.chop(1);
    base = base.toUpper();
    static const QStringList devices{u"CON"_s, u"PRN"_s, u"AUX"_s, u"NUL"_s, u"CONIN$"_s, u"CONOUT$"_s};
    if (devices.contains(base))
        return true;
    // COM0 to COM9 and the superscript digits, which Windows also counts as port numbers.
    return base.size() == 4 && (base.startsWith(u"COM"_s) || base.startsWith(u"LPT"_s))
        && QStringView(u"0123456789\u00B9\u00B2\u00B3").contains(base[3]);
}

namespace {

// Windows' upper-case table: each letter becomes the capital that lower-cases
// back to it. A letter without such a capital of its own keeps its form: "ı"
// (whose capital "I" lower-cases to "i"), "ſ", "ς", "µ", the title-case "ǅ",
// and "ß", which Unicode gives no one-letter capital even though "ẞ"
// lower-cases to it. Units of surrogate pairs stay as they are.
const std::array<char16_t, 0x10000> &windows_upper_case_table()
{
    static const std::array<char16_t, 0x10000> table = [] {
        std::array<char16_t, 0x10000> upper{};
        for (char32_t unit = 0; unit < 0x10000; ++unit)
            upper[unit] = static_cast<char16_t>(unit);
        for (char32_t capital = 0; capital < 0x10000; ++capital) {
            if (QChar::isSurrogate(capital))
                continue;
            const char32_t small = QChar::toLower(capital);
            if (small == capital || small >= 0x10000)
                continue;
            const char32_t own = QChar::toUpper(small);
            // Qt leaves a letter such as "ᾀ" alone whose capital is a title-case letter ("ᾈ").
            if (own == capital || (own == small && QChar::category(capital) == QChar::Letter_Titlecase))
                upper[small] = static_cast<char16_t>(capital);
        }
        return upper;
    }();
    return table;
}

} // namespace

bool ignores_case(Os os)
{
    return os == Os::Windows;
}

QString folder_name_key(Os os, const QString &name)
{
    if (!ignores_case(os))
        return name;
    const std::array<char16_t, 0x10000> &upper = windows_upper_case_table();
    QString key(name.size(), Qt::Uninitialized);
    for (qsizetype at = 0; at < name.size(); ++at)
        key[at] = QChar(upper[name[at].unicode()]);
    return key;
}

FolderNames::FolderNames(Os os, const QStringList &existing) : os(os)
{
    for (const QString &name : existing)
        add(name);
}

std::optional<QString> FolderNames::other_spelling(const QString &name) const
{
    if (spellings.contains(name))
        return std::nullopt;
    const auto found = spelling_by_key.constFind(folder_name_key(os, name));
    if (found == spelling_by_key.constEnd())
        return std::nullopt;
    return *found;
}

void FolderNames::add(const QString &name)
{
    spellings.insert(name);
    // The first spelling holds the entry; a file system that kept two is not one that folds.
    const QString key = folder_name_key(os, name);
    if (!spelling_by_key.contains(key))
        spelling_by_key.insert(key, name);
}

QString long_path_form(Os os, const QString &full_path)
{
    if (os != Os::Windows)
        return full_path;
    QString path = full_path;
    path.replace(u'/', u'\\');
    if (path.startsWith(u"\\\\?\\"_s) || path.startsWith(u"\\\\.\\"_s))
        return full_path;
    if (path.startsWith(u"\\\\"_s))
        return u"\\\\?\\UNC\\"_s + path.mid(2);
    const bool drive = path.size() >= 3 && path[0].isLetter() && path[0].unicode() < 0x80 && path[1] == u':'
        && path[2] == u'\\';
    return drive ? u"\\\\?\\"_s + path : full_path;
}

QString error_text(const std::error_code &error)
{
#ifdef Q_OS_WIN
    if (error.category() == std::system_category()) {
        wchar_t *text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
        QString message = QString::fromWCharArray(text, static_cast<qsizetype>(length)).trimmed();
        LocalFree(text);
        if (!message.isEmpty())
            return message;
    } else if (error.category() == std::generic_category()) {
        return QString::fromWCharArray(_wcserror(error.value()));
    }
#endif
    return QString::fromLocal8Bit(error.message());
}

void attach_to_parent_console()
{
#ifdef Q_OS_WIN
    // A stream the starter already gave a file or a pipe stays where it goes.
    const bool noOut = GetStdHandle(STD_OUTPUT_HANDLE) == nullptr;
    const bool noErr = GetStdHandle(STD_ERROR_HANDLE) == nullptr;
    if ((noOut || noErr) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (noOut)
            std::freopen("CONOUT$", "w", stdout);
        if (noErr)
            std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

#ifdef Q_OS_WIN
namespace {

HANDLE handle_of(std::FILE *stream)
{
    const int descriptor = _fileno(stream);
    return descriptor < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

} // namespace
#endif

bool has_error_stream()
{
#ifdef Q_OS_WIN
    // The C runtime marks a stream that leads nowhere with -2 (no console) or -1.
    const HANDLE handle = handle_of(stderr);
    return handle != INVALID_HANDLE_VALUE && handle != reinterpret_cast<HANDLE>(-2) && handle != nullptr;
#else
    return true;
#endif
}

void write_line(std::FILE *stream, std::string_view line)
{
#ifdef Q_OS_WIN
    const HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);
        const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())) + u'\n';
        DWORD written = 0;
        WriteConsoleW(handle, text.utf16(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
#endif
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void show_failure_box(const QString &title, const QString &text)
{
#ifdef Q_OS_WIN
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(text.utf16()), reinterpret_cast<const wchar_t *>(title.utf16()),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
#else
    Q_UNUSED(title);
    Q_UNUSED(text);
#endif
}

QString from_utf8(std::string_view bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::filesystem::path to_fs_path(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(path.toStdString());
#endif
}

QString from_fs_path(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    // QString::fromStdWString would drop a leading U+FEFF, a character of the name.
    const std::wstring &native = path.native();
    return QString(reinterpret_cast<const QChar *>(native.data()), static_cast<qsizetype>(native.size()));
#else
    return from_utf8(path.native());
#endif
}

} // namespace platform
