#pragma once

// What the window's one-second refresh reads: the worker log as text and the
// status file's three counters as label texts. Every failure to read a file
// means "nothing this tick".

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace progress_display {

// Pure: the worker log's bytes as text, strict UTF-8 with each CR LF and each
// lone CR turned into LF; a leading byte-order mark stays as U+FEFF. Nothing
// when a sequence is invalid or cut off at the end.
// Takes the bytes by value because line ends are turned into LF in place.
std::optional<QString> decode_worker_log(QByteArray bytes);

// The whole file decoded as above; nothing when it is missing or cannot be read.
std::optional<QString> read_worker_log(const QString &path);

// The three counter labels' full texts, e.g. "Processed Photos: 12".
struct CounterTexts {
    QString processed;
    QString matches;
    QString guests;
};

// The labels before a status file was read: every counter 0.
CounterTexts initial_counter_texts();

// Pure: the counters of a status file's bytes. Nothing when the bytes start
// with a byte-order mark, are not JSON, the top level is not an object, or a
// counter is present but not an integer. Missing counters read 0; integers
// show in full, negative and beyond 64 bits included.
std::optional<CounterTexts> parse_status(QByteArrayView bytes);

// The whole file parsed as above; nothing when it is missing or cannot be read.
std::optional<CounterTexts> read_status(const QString &path);

} // namespace progress_display
