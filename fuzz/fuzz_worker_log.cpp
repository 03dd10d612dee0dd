// The worker log as the refresh reads it, tick after tick, into the activity
// log. An input is a list of steps split by 0xFF, which never occurs in UTF-8,
// and one tick follows each step. A step's first byte says what it does with
// the rest:
//   A  appends it to the log         W  writes the log anew with it
//   T  cuts the log to its length    R  writes it over the log's last bytes
//   L  the launcher writes a line of its own into the view
//   D  deletes the log               B  appends it repeated past 40,000 bytes,
//                                       so that the index keeps marks, while
//                                       the log is below 100,000 bytes
//   N  puts another file with it in the log's place, as a rotation does
// any other step is appended whole.
//
// At every tick the view and last_log_text must be what a whole read of the
// file gives, with the launcher's lines after it as a plain-text edit shows
// them; the decoding is checked against a UTF-8 reader of its own, and the
// index of pieces built tick by tick against one built from the whole text.

#include "fuzz_support.h"

#include "base/log_lines.h"
#include "base/worker_log.h"
#include "gui/activity_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;
using fuzz_support::require;

namespace {

// Never destroyed: Qt's own globals may be gone when statics are.
QApplication *application = nullptr;
QTemporaryDir *folder = nullptr;

// The longest text compared with a plain-text edit's.
constexpr qsizetype EDIT_UNITS = 20'000;

// Strict UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF),
// after each CR LF and each lone CR became LF; a byte-order mark stays.
std::optional<QString> expected_text(std::string_view bytes)
{
    std::string lines;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            lines += bytes[i];
            continue;
        }
        lines += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
    }
    QString text;
    for (std::size_t i = 0; i < lines.size();) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(lines[at]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t lowest = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
            lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            lowest = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + length > lines.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        if (QChar::requiresSurrogates(code)) {
            text += QChar(QChar::highSurrogate(code));
            text += QChar(QChar::lowSurrogate(code));
        } else {
            text += QChar(static_cast<char16_t>(code));
        }
        i += length;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_worker_log";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    application = new QApplication(argc, argv);
    folder = new QTemporaryDir;
    if (!folder->isValid())
        fuzz_support::fail("no temporary folder");
    // Fonts load at the first view; loading them here keeps their lasting
    // allocations out of the leak check that follows every input.
    worker_log::WorkerLogText text;
    ActivityLog first(text);
    first.appendLine(u"Loaded 1 event(s)"_s);
    first.resize(200, 120);
    first.grab();
    return 0;
}

namespace {

void write_log(const QString &path, const std::string &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        fuzz_support::fail("cannot write the log");
}

void put_log_in_place(const QString &path, const std::string &bytes)
{
    const QString next = path + u".next"_s;
    write_log(next, bytes);
    QFile::remove(path);
    if (!QFile::rename(next, path))
        fuzz_support::fail("cannot put the log in place");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const QString path = folder->filePath(u"worker.log"_s);
    QFile::remove(path);

    // The window after start-up: its own lines in the view, no worker log yet;
    // a plain-text edit fed as the launcher once fed it says what must show.
    worker_log::WorkerLogText last_log_text;
    ActivityLog view(last_log_text);
    view.resize(160, 90);
    view.appendLine(u"Loaded 1 event(s)"_s);
    QPlainTextEdit shown;
    shown.appendPlainText(u"Loaded 1 event(s)"_s);
    // What a whole read of the file gives, tick after tick.
    QString expected_last;
    std::optional<std::string> log;

    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t cut = std::min(input.find('\xFF', start), input.size());
        const std::string_view step = input.substr(start, cut - start);
        start = cut + 1;
        const char op = step.empty() ? 'A' : step.front();
        const std::string_view rest = step.empty() ? step : step.substr(1);
        if (op == 'L') {
            view.appendLine(u"Selected photo folder: /photos"_s);
            shown.appendPlainText(u"Selected photo folder: /photos"_s);
        } else if (op == 'D') {
            log.reset();
            QFile::remove(path);
        } else {
            std::string bytes = log.value_or(std::string());
            if (op == 'A')
                bytes += rest;
            else if (op == 'B' && bytes.size() < 100'000)
                for (std::size_t added = 0; !rest.empty() && added < 40'000; added += rest.size())
                    bytes += rest;
            else if (op == 'W' || op == 'N')
                bytes = rest;
            else if (op == 'T')
                bytes.resize(std::min(bytes.size(), rest.size()));
            else if (op == 'R')
                bytes.replace(bytes.size() - std::min(bytes.size(), rest.size()), std::string::npos, rest);
            else
                bytes += step;
            if (op == 'N')
                put_log_in_place(path, bytes);
            else
                write_log(path, bytes);
            log = std::move(bytes);
        }

        std::optional<QString> text;
        if (log) {
            const QByteArrayView bytes(log->data(), qsizetype(log->size()));
            text = worker_log::decode_worker_log(bytes);
            const std::optional<QString> expected = expected_text(*log);
            require(text.has_value() == expected.has_value(),
                    text ? "a log that is no UTF-8 was read" : "a UTF-8 log was refused");
            require(!text || *text == *expected, "the log reads as other text than it holds");
            require(log_lines::LineIndex::of(bytes).has_value() == text.has_value(),
                    "the index and the decoder disagree on whether the log is UTF-8");
        }
        const QString before = view.toPlainText();
        const bool changed = last_log_text.refresh(path);
        const bool expect_change = text && *text != expected_last;
        require(changed == expect_change, changed ? "the view changed for the same log or one it cannot read"
                                                  : "the view did not change for a new log");
        if (changed) {
            require(view.toPlainText() == *text, "the view shows other text than the log holds");
            expected_last = *text;
            // The edit lays out a long line in time that grows with its square.
            shown.setPlainText(text->size() <= EDIT_UNITS ? *text : QString());
        } else {
            require(view.toPlainText() == before, "an unchanged log changed the view");
        }
        require(last_log_text.text() == expected_last, "last_log_text is not the text last shown");
        require(last_log_text.isEmpty() == expected_last.isEmpty(), "last_log_text is wrongly empty or not");
        const QByteArrayView kept = last_log_text.bytes();
        const std::optional<log_lines::LineIndex> whole = log_lines::LineIndex::of(kept);
        require(whole && whole->all_starts(kept) == last_log_text.pieces().all_starts(kept),
                "the pieces found tick by tick differ from those of the whole text");
        // A plain-text edit shows some characters as line ends or spaces; the view shows them as they are.
        if (expected_last.size() <= EDIT_UNITS) {
            const bool as_in_edit = view.toPlainText() == shown.toPlainText();
            const bool edit_differs = std::any_of(expected_last.cbegin(), expected_last.cend(), [](QChar c) {
                return c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0xA0) || c == QChar(0xFDD0)
                    || c == QChar(0xFDD1);
            });
            require(as_in_edit || edit_differs, "the view's text differs from a plain-text edit's");
            require(!as_in_edit || view.lineCount() == shown.blockCount(),
                    "the view counts other lines than a plain-text edit");
        }
        const QString all = view.toPlainText();
        require(view.characterCount() == all.size(), "the view counts other units than it shows");
        const qint64 middle = all.size() / 2;
        require(view.textRange(0, middle) + view.textRange(middle, all.size()) == all,
                "two ranges of the view do not make its text");
        view.grab();
    }
    return 0;
}
