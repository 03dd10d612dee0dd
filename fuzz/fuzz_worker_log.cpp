// The worker log as the refresh reads it, tick after tick, into the activity
// log. An input is a list of steps split by 0xFF, which never occurs in UTF-8,
// and one tick follows each step. A step's first byte says what it does with
// the rest:
//   A  appends it to the log         W  writes the log anew with it
//   T  cuts the log to its length    R  writes it over the log's last bytes
//   L  the launcher writes a line of its own into the view
//   D  deletes the log
// any other step is appended whole.
//
// At every tick the view and last_log_text must be what a whole read of the
// file gives; the decoding is checked against a UTF-8 reader of its own.
// Small view limits let lines and logs run past them.

#include "fuzz_support.h"

#include "base/worker_log.h"
#include "gui/log_mirror.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;
using fuzz_support::require;

namespace {

// Never destroyed: Qt's own globals may be gone when statics are.
QApplication *application = nullptr;
QTemporaryDir *folder = nullptr;

constexpr worker_log::ViewLimits LIMITS{40, 3000};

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

// What the view shows for a text: its plain-text form turns the separators
// it draws as line breaks into line feeds, and a no-break space into a space.
QString as_shown(QString text)
{
    for (QChar &c : text) {
        const char16_t unit = c.unicode();
        if (unit == 0x2028 || unit == 0x2029 || unit == 0xFDD0 || unit == 0xFDD1)
            c = u'\n';
        else if (unit == 0x00A0)
            c = u' ';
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
    QPlainTextEdit first;
    first.appendPlainText(u"Loaded 1 event(s)"_s);
    return 0;
}

namespace {

// The longest line of a text in UTF-16 units.
qsizetype longest_line(const QString &text)
{
    qsizetype longest = 0;
    for (const QStringView line : QStringView(text).tokenize(u'\n'))
        longest = std::max(longest, line.size());
    return longest;
}

void write_log(const QString &path, const std::string &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        fuzz_support::fail("cannot write the log");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const QString path = folder->filePath(u"worker.log"_s);
    QFile::remove(path);

    // The window after start-up: its own lines in the view, no worker log yet.
    QPlainTextEdit view;
    view.setReadOnly(true);
    view.appendPlainText(u"Loaded 1 event(s)"_s);
    worker_log::WorkerLogText last_log_text(LIMITS);
    bool view_holds_last_log_text = false;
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
            view.appendPlainText(u"Selected photo folder: /photos"_s);
            view_holds_last_log_text = false;
        } else if (op == 'D') {
            log.reset();
            QFile::remove(path);
        } else {
            std::string bytes = log.value_or(std::string());
            if (op == 'A')
                bytes += rest;
            else if (op == 'W')
                bytes = rest;
            else if (op == 'T')
                bytes.resize(std::min(bytes.size(), rest.size()));
            else if (op == 'R')
                bytes.replace(bytes.size() - std::min(bytes.size(), rest.size()), std::string::npos, rest);
            else
                bytes += step;
            write_log(path, bytes);
            log = std::move(bytes);
        }

        std::optional<QString> text;
        if (log) {
            text = worker_log::decode_worker_log(QByteArrayView(log->data(), qsizetype(log->size())));
            const std::optional<QString> expected = expected_text(*log);
            require(text.has_value() == expected.has_value(),
                    text ? "a log that is no UTF-8 was read" : "a UTF-8 log was refused");
            require(!text || *text == *expected, "the log reads as other text than it holds");
            if (text && (longest_line(*text) > LIMITS.longest_line || text->size() > LIMITS.total))
                text.reset();
        }
        const QString before = view.toPlainText();
        const bool changed = log_mirror::mirror_worker_log(&view, last_log_text, path, view_holds_last_log_text);
        const bool expect_change = text && *text != expected_last;
        require(changed == expect_change, changed ? "the view changed for the same log or one it cannot show"
                                                  : "the view did not change for a new log");
        if (changed) {
            require(view.toPlainText() == as_shown(*text), "the view shows other text than the log holds");
            expected_last = *text;
            view_holds_last_log_text = true;
        } else {
            require(view.toPlainText() == before, "an unchanged log changed the view");
        }
        require(last_log_text.text() == expected_last, "last_log_text is not the text last shown");
        require(last_log_text.isEmpty() == expected_last.isEmpty(), "last_log_text is wrongly empty or not");
    }
    return 0;
}
