/*
 * Takes a snapshot of everything below a folder as a map from relative path to kind and content,
 * and builds folders from short textual descriptions. Two snapshots can be compared with ==, which
 * covers names, kinds, file bytes and link targets.
 */
#include "support/folder_tree.h"

#include <QDir>
#include <QFile>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace test_support {

namespace {

TreeEntry entryAt(const fs::directory_entry &entry)
{
    // This looks at the link itself. Following it would record a link to a folder as a folder and
    // lose its target.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status))
        return {TreeEntry::Kind::Link, fs::read_symlink(entry.path()).generic_string()};
    if (fs::is_directory(status))
        return {TreeEntry::Kind::Folder, {}};
    if (fs::is_regular_file(status)) {
        std::ifstream file(entry.path(), std::ios::binary);
        return {TreeEntry::Kind::File, {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}};
    }
    return {TreeEntry::Kind::Other, {}};
}

} // namespace

FolderTree folder_tree(const fs::path &root)
{
    FolderTree tree;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root))
        tree[entry.path().lexically_relative(root).generic_string()] = entryAt(entry);
    return tree;
}

FolderTree folder_tree(const QString &root)
{
    return folder_tree(fs::path(root.toStdU16String()));
}

void make_entries(const QString &folder, const QStringList &entries)
{
    bool made = QDir().mkpath(folder);
    for (const QString &entry : entries) {
        const QString kind = entry.section(u':', 0, 0);
        const QString rest = entry.section(u':', 1);
        // For "link:a>b" the kind is "link", the rest "a>b", the path folder/a and the target
        // folder/b. Without a ">" the whole rest is the name.
        const QString path = folder + u'/' + rest.section(u'>', 0, 0);
        if (kind == QStringLiteral("dir"))
            made = made && QDir().mkpath(path);
        else if (kind == QStringLiteral("file"))
            made = made && QFile(path).open(QIODevice::WriteOnly);
        else if (kind == QStringLiteral("link"))
            made = made && QFile::link(folder + u'/' + rest.section(u'>', 1), path);
        else if (kind == QStringLiteral("broken"))
            made = made && QFile::link(folder + QStringLiteral("/nowhere"), path);
        else
            made = false;
        if (!made)
            qFatal("cannot make the entry %s in %s", qPrintable(entry), qPrintable(folder));
    }
}

} // namespace test_support
