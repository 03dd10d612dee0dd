// Reads back, through the Windows API, what an operator's Windows shows of the
// launcher, one "name: value" line each (UTF-8):
//   windows_probe resources PROGRAM.exe   version strings, icon sizes, manifest
//   windows_probe dialog TITLE            the texts of an open dialog box of that title
//   windows_probe start PROGRAM.exe       runs it with no standard streams, as a double-click
//                                         does, and prints its exit code once it ends

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// With length -1 the API counts and converts the terminating null too, which is then popped: L"ab"
// gives size 3 and a string of 2. An explicit length covers no terminator, so nothing is removed.
std::string utf8(const wchar_t *text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0 && !out.empty())
        out.pop_back();
    return out;
}

void print_version_strings(const wchar_t *program)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
    std::vector<char> block(size);
    if (size == 0 || !GetFileVersionInfoW(program, 0, size, block.data())) {
        std::printf("VersionInfo: none\n");
        return;
    }
    for (const wchar_t *name : {L"ProductName", L"ProductVersion", L"FileVersion", L"CompanyName", L"FileDescription",
                                L"OriginalFilename"}) {
        // Only the string table 040904B0 is searched; a name that is absent or empty there prints
        // no line.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t *value = nullptr;
        UINT length = 0;
        // On success value points into block, so it is valid only while block lives.
        if (VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void **>(&value), &length) && length > 0)
            std::printf("%s: %s\n", utf8(name).c_str(), utf8(value).c_str());
    }
}

#pragma pack(push, 2)
// Mirrors the bytes of the resource. Packed to 2, an entry takes 14 bytes and the entries start at
// offset 6; natural alignment would make that 16 and 8, and the widths would be read from the
// wrong places.
struct IconDirectoryEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
struct IconDirectory {
    WORD reserved, type, count;
    // Declared with one element, but the resource holds count of them in a row.
    IconDirectoryEntry entries[1];
};
#pragma pack(pop)

BOOL CALLBACK print_icon_group(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR)
{
    const HRSRC found = FindResourceW(module, name, type);
    const auto *group = static_cast<const IconDirectory *>(LockResource(LoadResource(module, found)));
    std::printf("Icons:");
    // A width of 256 does not fit in a byte and is stored as 0. A group that could not be loaded
    // is null and lists no sizes.
    for (WORD i = 0; group && i < group->count; ++i)
        std::printf(" %d", group->entries[i].width == 0 ? 256 : group->entries[i].width);
    std::printf("\n");
    // Ends the enumeration, so only the first icon group is printed.
    return FALSE;
}

int resources(const wchar_t *program)
{
    print_version_strings(program);
    // Mapped as data: the resources can be read without running any of the program's code.
    const HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        std::printf("Module: cannot load\n");
        return 1;
    }
    EnumResourceNamesW(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, print_icon_group, 0);
    const HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    if (manifest) {
        const char *text = static_cast<const char *>(LockResource(LoadResource(module, manifest)));
        // The manifest has no terminating null to rely on, so its resource size bounds the print.
        std::printf("Manifest: %.*s\n", static_cast<int>(SizeofResource(module, manifest)), text);
    }
    FreeLibrary(module);
    return 0;
}

BOOL CALLBACK print_child_text(HWND child, LPARAM)
{
    wchar_t text[4096];
    const int length = GetWindowTextW(child, text, 4096);
    if (length > 0)
        std::printf("Text: %s\n", utf8(text, length).c_str());
    // TRUE moves on to the next child, also after one without text.
    return TRUE;
}

struct DialogSearch {
    const wchar_t *title;
    HWND found = nullptr;
};

BOOL CALLBACK find_dialog(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<DialogSearch *>(parameter);
    wchar_t className[64];
    wchar_t title[512];
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, title, 512);
    // Both must match: another kind of window may carry the same title. FALSE then stops the
    // search at the first match.
    if (std::wstring(className) == L"#32770" && std::wstring(title) == search->title) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

int dialog(const wchar_t *title)
{
    DialogSearch search{title};
    EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&search));
    // No such dialog prints nothing and gives 1, so a caller can tell it from a dialog without
    // texts.
    if (!search.found)
        return 1;
    std::printf("Dialog: %s\n", utf8(title).c_str());
    EnumChildWindows(search.found, print_child_text, 0);
    return 0;
}

int start(const wchar_t *program)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // With this flag and the handles left null by the zeroed struct, the program gets no standard
    // streams instead of inheriting the probe's.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, hence a string of its own. The quotes keep a
    // path with spaces as one argument.
    std::wstring line = std::wstring(L"\"") + program + L"\"";
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        std::printf("Start: failed with %lu\n", GetLastError());
        return 1;
    }
    // Waits without a time limit; the exit code is final only once the process has ended.
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    std::printf("ExitCode: %lu\n", code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    // The program's own exit code is only printed; the probe returns 0 whenever the start
    // succeeded.
    return 0;
}

} // namespace

int main()
{
    int count = 0;
    // Takes the arguments as UTF-16, so paths and titles outside the code page arrive intact. The
    // array is one block, released with LocalFree().
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // Stays 2 when the usage is wrong, which keeps it apart from the 1 of a command that failed.
    int result = 2;
    if (count == 3 && std::wstring(arguments[1]) == L"resources")
        result = resources(arguments[2]);
    else if (count == 3 && std::wstring(arguments[1]) == L"dialog")
        result = dialog(arguments[2]);
    else if (count == 3 && std::wstring(arguments[1]) == L"start")
        result = start(arguments[2]);
    else
        std::fprintf(stderr, "usage: windows_probe resources PROGRAM.exe | dialog TITLE | start PROGRAM.exe\n");
    LocalFree(arguments);
    std::fflush(stdout);
    return result;
}
