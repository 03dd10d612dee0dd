#pragma once

// The event list: the events of the local event cache and of the web
// application, joined, and what the activity log says of them.

#include <QString>
#include <QStringList>

namespace event_list {

struct EventList {
    QStringList names;    // distinct, ascending by code point; empty when no event is known
    QStringList account;  // the activity log's lines about it, in order
};

// Pure: the union of both lists and its account. Names are the same only when
// equal character by character; the fetch line counts every web entry.
EventList joined(const QStringList &local_names, const QStringList &web_names);

// The event cache's folders (files::folder_names) joined with the web list,
// which is asked for every time.
EventList load(const QString &events_dir);

} // namespace event_list
