/*
 * Merges the cached and the fetched event names into one sorted list without duplicates, and words
 * the log lines about it. load gathers the two lists and joined does the rest without touching
 * disk or network.
 */
#include "base/event_list.h"

#include "base/files.h"
#include "base/remote_api.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace event_list {

namespace {

// QString compares UTF-16 code units, which puts characters beyond U+FFFF
// before U+E000..U+FFFF; names are ordered by code point instead.
bool by_code_point(const QString &first, const QString &second)
{
    // U+1F600 is stored as D83D DE00 and would sort before U+FF01 as a QString; by code point it
    // comes after.
    const QList<uint> firstPoints = first.toUcs4();
    const QList<uint> secondPoints = second.toUcs4();
    if (firstPoints != secondPoints)
        return std::lexicographical_compare(firstPoints.begin(), firstPoints.end(), secondPoints.begin(),
                                            secondPoints.end());
    // Unpaired surrogates can convert to the same replacement character, so different names may
    // reach this line; comparing the strings keeps their order definite.
    return first < second;
}

} // namespace

EventList joined(const QStringList &local_names, const QStringList &web_names)
{
    EventList list;
    if (!web_names.isEmpty())
        list.account.append(u"Fetched %1 events from web app"_s.arg(web_names.size()));
    list.names = local_names + web_names;
    // std::unique drops only neighbours, so equal names must be brought together first.
    std::sort(list.names.begin(), list.names.end(), by_code_point);
    list.names.erase(std::unique(list.names.begin(), list.names.end()), list.names.end());
    list.account.append(list.names.isEmpty() ? u"No events found locally or on the web app"_s
                                             : u"Loaded %1 event(s)"_s.arg(list.names.size()));
    return list;
}

EventList load(const QString &events_dir)
{
    // A missing folder gives no names; another listing failure throws before the web app is asked.
    const QStringList local_names = files::folder_names(events_dir);
    return joined(local_names, remote_api::fetch_remote_events());
}

} // namespace event_list
