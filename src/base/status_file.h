#pragma once

// The status file as the counter labels show it. Every failure to read or
// parse the file means "nothing this tick"; only a regular file is read.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace status_file {

// A status file is three counters, some fifty bytes, and perhaps members the
// launcher ignores. One larger than this is unreadable, however it grew.
inline constexpr qsizetype MAX_STATUS_FILE_BYTES = qsizetype(1) << 20;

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
// show in full, negative and of any length.
std::optional<CounterTexts> parse_status(QByteArrayView bytes);

// The whole file parsed as above; nothing when it is missing, cannot be read
// or holds more than MAX_STATUS_FILE_BYTES.
std::optional<CounterTexts> read_status(const QString &path);

} // namespace status_file
