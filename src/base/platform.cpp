#include "platform.h"

#include <QDir>
#include <QStringDecoder>

#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;

namespace platform {

QChar separator(Os os)
{
    return os == Os::Windows ? u'\\' : u'/';
}

bool is_separator(Os os, QChar c)
{
    return c == u'/' || (os == Os::Windows && c == u'\\');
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

QString directory_part(Os os, const QString &path)
{
    const bool hasDrive = os == Os::Windows && path.size() >= 2 && path[1] == u':';
    const QString drive = hasDrive ? path.left(2) : QString();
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

bool same_path(Os os, const QString &a, const QString &b)
{
    const auto clean = [](const QString &p) { return QDir::cleanPath(QDir::fromNativeSeparators(p)); };
    return clean(a).compare(clean(b), os == Os::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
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
    return QString::fromStdWString(path.native());
#else
    return from_utf8(path.native());
#endif
}

} // namespace platform
