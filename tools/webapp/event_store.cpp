/*
 * Keeps events with their guests, matched photos and worker progress in memory and mirrors them as
 * JSON and picture files, one folder per event. The constructor loads what is on disk; afterwards
 * lookups use the vector, and changes write the files as well. The operations take the mutex and
 * then call find(), event_dir() and the save functions, which do not lock and rely on their caller
 * for it. A guest's details are checked before they are stored, and a refused request leaves as a
 * RequestError with the HTTP status to answer.
 */
#include "event_store.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace webapp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The longest texts the stand-in takes, in bytes.
constexpr std::size_t SLUG_MAX_BYTES = 64;
constexpr std::size_t GUEST_NAME_MAX_BYTES = 100;
constexpr std::size_t EMAIL_MAX_BYTES = 254;  // the longest address mail carries
constexpr std::size_t DISPLAY_FILE_NAME_MAX_BYTES = 200;
// 96 random bits: two stored uploads never share a name.
constexpr std::size_t STORED_NAME_HEX_DIGITS = 24;

struct SeedGuest {
    const char *name;
    const char *email;
    const char *selfie;  // file name in the samples' "selfies" folder
};

struct SeedEvent {
    const char *slug;
    const char *name;
    std::vector<SeedGuest> guests;
};

const std::vector<SeedEvent> &seed_events()
{
    static const std::vector<SeedEvent> events{
        {"harbour-lights-gala",
         "Harbour Lights Gala",
         {{"Ada Brook", "ada.brook@example.org", "ada-brook.jpg"},
          {"Bella Okafor", "bella.okafor@example.org", "bella-okafor.jpg"},
          {"Chlo\xC3\xA9 Martin", "chloe.martin@example.org", "chloe-martin.jpg"}}},
        {"spring-fun-run",
         "Spring Fun Run",
         {{"Dana Lee", "dana.lee@example.org", "dana-lee.jpg"},
          {"Eva Novak", "eva.novak@example.org", "eva-novak.jpg"}}},
    };
    return events;
}

std::string now_utc()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text.data();
}

std::string random_hex(std::size_t length)
{
    // One generator per thread, so that concurrent uploads need no lock for it.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    std::uniform_int_distribution<int> pick(0, 15);
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(digits[pick(generator)]);
    return out;
}

// Names for stored uploads come from here alone, never from a client.
std::string new_file_name()
{
    return random_hex(STORED_NAME_HEX_DIGITS) + ".jpg";
}

// Real photographs of people, with faces the worker can match (samples/NOTICE.md).
fs::path samples_dir()
{
    return fs::path(KESTRION_WEBAPP_SAMPLES_DIR);
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Readers never see half a file: the bytes go to a temporary name first.
void write_file(const fs::path &path, const std::string &bytes)
{
    // The temporary file lies in the target's own folder, because a rename can replace the target
    // in one step only within one file system. The random part keeps two writers of the same file
    // apart.
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + random_hex(8) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // close() writes out what is still buffered, so the check comes after it; a full disk may
        // show up only here. The half-written file is then removed, and the old target stays as it
        // was.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, path);
}

// Turns syntax errors into an error that names the file. A record that parses but lacks a field
// fails later, in text() or count(), and the constructor adds the folder to that message.
json read_json(const fs::path &path)
{
    try {
        return json::parse(read_file(path));
    } catch (const json::exception &error) {
        throw std::runtime_error("cannot parse " + path.string() + ": " + error.what());
    }
}

// Needed because the JSON library throws when it writes text that is not UTF-8, and folded() would
// replace bad bytes, which could make different names equal. An empty text is valid.
bool is_valid_utf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte tells how many bytes follow and gives the top bits. For é, bytes C3
            // A9, one byte follows and code starts as 3; the next byte adds 0x29, so (3 << 6) |
            // 0x29 gives 0xE9.
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence is at i + extra and must lie inside the text, so a name
        // cut off in mid-character fails here and the loop below stays in range.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::array<std::uint32_t, 4> smallest{0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and codes past the end of Unicode. C0 AF decodes to
        // 0x2F, below the 0x80 that a two-byte form must reach, so this second spelling of a slash
        // is not accepted.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

bool has_control_character(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // char may be signed: without the cast, the bytes of non-ASCII letters would be negative
        // and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string ascii_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

// Unicode's simple case folding: names that differ only in letter case, in any
// script, are one name to the stand-in, which covers every file system that
// folds case on the operator's machine.
QString folded(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded();
}

std::string text(const json &object, const char *key)
{
    return object.at(key).get<std::string>();
}

std::int64_t count(const json &object, const char *key)
{
    return object.at(key).get<std::int64_t>();
}

// An event's identifier names its folder on the operator's machine too.
void refuse_taken_slug(const std::vector<Event> &events, const std::string &slug)
{
    const QString key = folded(slug);
    for (const Event &event : events) {
        if (folded(event.slug) == key) {
            const auto [first, second] = std::minmax(event.slug, slug);
            throw std::runtime_error("the event identifiers \"" + first + "\" and \"" + second
                                     + "\" differ only in letter case, and one folder would hold both events");
        }
    }
}

json to_json(const Guest &guest)
{
    return {{"name", guest.name}, {"email", guest.email}, {"created_at", guest.created_at}, {"selfie", guest.selfie}};
}

json to_json(const Match &match)
{
    return {{"guest", match.guest},
            {"file", match.file},
            {"original_name", match.original_name},
            {"received_at", match.received_at}};
}

} // namespace

// event_dir() uses the slug as a folder name, so only lower-case letters, digits and inner hyphens
// pass: "fun-run" does, while "-run", "Run" and "a/b" do not. The empty check comes first because
// front() and back() need a character.
bool is_slug(const std::string &text)
{
    return !text.empty() && text.size() <= SLUG_MAX_BYTES && text.front() != '-' && text.back() != '-'
        && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

// Returns the text to show the guest, or nullopt when no check objects. The checks run in order
// and the first problem wins; the one for an empty name has to stay ahead of front() and back(),
// which need at least one character.
std::optional<std::string> guest_name_problem(const std::string &name)
{
    if (name.empty())
        return "Please type your name.";
    if (name.size() > GUEST_NAME_MAX_BYTES)
        return "Your name is too long; please shorten it to " + std::to_string(GUEST_NAME_MAX_BYTES)
            + " characters or fewer.";
    if (!is_valid_utf8(name))
        return "Your name holds characters that cannot be read; please type it again.";
    if (name == "." || name == "..")
        return "Please type your name; a dot or two dots alone cannot be a name.";
    if (has_control_character(name) || name.find_first_of("/\\:*?\"<>|") != std::string::npos)
        return "Your name cannot hold line breaks or any of the characters / \\ : * ? \" < > and |.";
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.')
        return "Your name cannot start or end with a space, nor end with a dot.";
    // Windows reserves device names whatever their case and extension, so only the part before the
    // first dot counts: "CON.x" gives "con" and is refused, "Conrad" gives "conrad" and passes.
    const std::string base = ascii_lower(name.substr(0, name.find('.')));
    static const std::array<std::string, 6> devices{"con", "prn", "aux", "nul", "conin$", "conout$"};
    // Port numbers run from 0 to 9, and the superscript digits 1 to 3 count too.
    const std::string prefix = base.substr(0, 3);
    const std::string number = base.size() > 3 ? base.substr(3) : std::string();
    // Takes "com1" as "com" and "1". A superscript digit has two bytes in UTF-8, so it is compared
    // as a string and not by the one-byte test. "com" alone and "com10" are not matched.
    const bool numbered = (prefix == "com" || prefix == "lpt")
        && ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" || number == "\u00b2"
            || number == "\u00b3");
    if (numbered || std::find(devices.begin(), devices.end(), base) != devices.end())
        return "That name is reserved on Windows computers; please add your surname.";
    return std::nullopt;
}

std::optional<std::string> email_problem(const std::string &email)
{
    if (email.empty())
        return "Please type your e-mail address.";
    if (email.size() > EMAIL_MAX_BYTES)
        return "Your e-mail address is too long; it can have at most " + std::to_string(EMAIL_MAX_BYTES)
            + " characters.";
    if (!is_valid_utf8(email) || has_control_character(email) || email.find(' ') != std::string::npos)
        return "Your e-mail address cannot hold spaces or line breaks.";
    const std::size_t at = email.find('@');
    // Refuses a missing @, nothing before it ("@x"), nothing after it ("a@") and a second one
    // ("a@b@c"). The domain is not looked at further, so "a@b" passes.
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find('@', at + 1) != std::string::npos)
        return "Please check your e-mail address: it needs one @, as in name@example.org.";
    return std::nullopt;
}

bool is_jpeg(const std::string &bytes)
{
    return bytes.size() >= 4 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

std::string display_file_name(const std::string &client_name)
{
    // A client may send a whole path: "C:\pics\a.jpg" becomes "a.jpg". Without a separator
    // find_last_of gives npos, and npos + 1 wraps to 0, so the name is kept whole.
    std::string name = client_name.substr(client_name.find_last_of("/\\") + 1);
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
               name.end());
    if (name.size() > DISPLAY_FILE_NAME_MAX_BYTES || !is_valid_utf8(name))
        name = "photo.jpg";
    return name.empty() ? "photo.jpg" : name;
}

EventStore::EventStore(fs::path data_dir) : root(std::move(data_dir))
{
    fs::create_directories(root / "events");
    for (const fs::directory_entry &entry : fs::directory_iterator(root / "events")) {
        const fs::path folder = entry.path();
        // add_event creates the folders before it writes event.json, so a folder left by an
        // interrupted call is passed over.
        if (!entry.is_directory() || !fs::exists(folder / "event.json"))
            continue;
        try {
            Event event = load_event(folder);
            refuse_taken_slug(events, event.slug);
            events.push_back(std::move(event));
        } catch (const json::exception &error) {
            throw std::runtime_error("unexpected record in " + folder.string() + ": " + error.what());
        }
    }
    // The order of a directory listing is unspecified; sorting gives slugs() a stable order, which
    // add_event restores after each insertion.
    std::sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.slug < b.slug; });
}

Event EventStore::load_event(const fs::path &folder)
{
        const json record = read_json(folder / "event.json");
        Event event;
        // The slug comes from the record and not from the folder's name, while event_dir() builds
        // later paths from the slug, so the two have to agree.
        event.slug = text(record, "slug");
        event.name = text(record, "name");
        event.created_at = record.value("created_at", std::string());
        // add_event writes the guest and match lists after event.json, and a status exists only
        // after the first set_progress, so each of these three files may be missing and then
        // leaves its part of the event empty.
        if (fs::exists(folder / "guests.json")) {
            for (const json &g : read_json(folder / "guests.json"))
                event.guests.push_back({text(g, "name"), text(g, "email"), text(g, "created_at"), text(g, "selfie")});
        }
        if (fs::exists(folder / "matches.json")) {
            for (const json &m : read_json(folder / "matches.json"))
                event.matches.push_back(
                    {text(m, "guest"), text(m, "file"), text(m, "original_name"), text(m, "received_at")});
        }
        if (fs::exists(folder / "status.json")) {
            const json s = read_json(folder / "status.json");
            event.progress =
                Progress{count(s, "processed"), count(s, "matches"), count(s, "guests"), text(s, "received_at")};
        }
        return event;
}

bool EventStore::seed_if_empty()
{
    {
        // The lock covers only this look at the list and is released before the loop, because
        // add_event and add_guest take it themselves.
        const std::lock_guard lock(mutex);
        if (!events.empty())
            return false;
    }
    for (const SeedEvent &seed : seed_events()) {
        add_event(seed.slug, seed.name);
        for (const SeedGuest &guest : seed.guests)
            add_guest(seed.slug, guest.name, guest.email, read_file(samples_dir() / "selfies" / guest.selfie));
    }
    return true;
}

void EventStore::add_event(const std::string &slug, const std::string &name)
{
    const std::lock_guard lock(mutex);
    refuse_taken_slug(events, slug);
    // Files come first and the vector last, so an event whose files could not be written does not
    // show up in memory.
    Event event{slug, name, now_utc(), {}, {}, std::nullopt};
    fs::create_directories(event_dir(slug) / "selfies");
    fs::create_directories(event_dir(slug) / "matches");
    write_file(event_dir(slug) / "event.json",
               json{{"slug", slug}, {"name", name}, {"created_at", event.created_at}}.dump(2));
    save_guests(event);
    save_matches(event);
    events.push_back(std::move(event));
    std::sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.slug < b.slug; });
}

std::vector<std::string> EventStore::slugs() const
{
    const std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Event &event : events)
        out.push_back(event.slug);
    return out;
}

Event EventStore::event(const std::string &slug) const
{
    const std::lock_guard lock(mutex);
    return find(slug);
}

Guest EventStore::add_guest(const std::string &slug, const std::string &name, const std::string &email,
                            const std::string &selfie_bytes)
{
    // These checks need no stored state, so they run before the lock is taken. Status 400 marks
    // input the guest can correct, 409 a name that is already taken.
    if (const auto problem = guest_name_problem(name))
        throw RequestError(400, *problem);
    if (const auto problem = email_problem(email))
        throw RequestError(400, *problem);
    if (selfie_bytes.empty())
        throw RequestError(400, "The photo you chose is empty; please choose another one.");
    if (!is_jpeg(selfie_bytes))
        throw RequestError(400, "This photo is not a JPEG picture; please choose or take a photo saved as JPEG (.jpg).");

    const std::lock_guard lock(mutex);
    Event &event = find(slug);
    // Guests share one folder per name on the operator's machine, which may ignore case.
    const QString key = folded(name);
    for (const Guest &existing : event.guests) {
        if (folded(existing.name) == key)
            throw RequestError(409, "Someone has already registered with this name; please add your surname or an initial.");
    }
    Guest guest{name, email, now_utc(), new_file_name()};
    // The picture is written before guests.json names it, so a failed write leaves no listed
    // selfie without its file.
    write_file(event_dir(slug) / "selfies" / guest.selfie, selfie_bytes);
    event.guests.push_back(guest);
    save_guests(event);
    return guest;
}

Match EventStore::add_match(const std::string &slug, const std::string &guest, const std::string &client_file_name,
                            const std::string &bytes)
{
    if (bytes.empty())
        throw RequestError(400, "file is empty");
    const std::lock_guard lock(mutex);
    Event &event = find(slug);
    if (std::none_of(event.guests.begin(), event.guests.end(), [&](const Guest &g) { return g.name == guest; }))
        throw RequestError(404, "unknown guest");
    // The picture is stored under the random name; the client's name is kept only as a cleaned
    // label.
    Match match{guest, new_file_name(), display_file_name(client_file_name), now_utc()};
    write_file(event_dir(slug) / "matches" / match.file, bytes);
    event.matches.push_back(match);
    save_matches(event);
    return match;
}

std::size_t EventStore::reset_guest(const std::string &slug, const std::string &guest)
{
    const std::lock_guard lock(mutex);
    Event &event = find(slug);
    if (std::none_of(event.guests.begin(), event.guests.end(), [&](const Guest &g) { return g.name == guest; }))
        throw RequestError(404, "unknown guest");
    std::vector<Match> kept;
    std::vector<std::string> removed;
    for (Match &match : event.matches) {
        if (match.guest == guest)
            removed.push_back(match.file);
        else
            kept.push_back(std::move(match));
    }
    event.matches = std::move(kept);
    // The list is saved before the pictures are deleted, so an interruption leaves files that no
    // entry names rather than entries without a picture. A failed deletion is ignored for the same
    // reason, and the count returned is that of the removed entries.
    save_matches(event);
    for (const std::string &file : removed) {
        std::error_code ignored;
        fs::remove(event_dir(slug) / "matches" / file, ignored);
    }
    return removed.size();
}

void EventStore::set_progress(const std::string &slug, const Progress &progress)
{
    const std::lock_guard lock(mutex);
    Event &event = find(slug);
    Progress stored = progress;
    stored.received_at = now_utc();
    write_file(event_dir(slug) / "status.json",
               json{{"processed", stored.processed},
                    {"matches", stored.matches},
                    {"guests", stored.guests},
                    {"received_at", stored.received_at}}
                   .dump(2));
    event.progress = stored;
}

std::optional<std::string> EventStore::selfie_bytes(const std::string &slug, const std::string &file) const
{
    const std::lock_guard lock(mutex);
    const Event &event = find(slug);
    // Only names in the guest list are read from disk; another text, such as a path, gives nullopt
    // before it becomes part of a file name.
    if (std::none_of(event.guests.begin(), event.guests.end(), [&](const Guest &g) { return g.selfie == file; }))
        return std::nullopt;
    return read_file(event_dir(slug) / "selfies" / file);
}

std::optional<std::string> EventStore::match_bytes(const std::string &slug, const std::string &file) const
{
    const std::lock_guard lock(mutex);
    const Event &event = find(slug);
    if (std::none_of(event.matches.begin(), event.matches.end(), [&](const Match &m) { return m.file == file; }))
        return std::nullopt;
    return read_file(event_dir(slug) / "matches" / file);
}

// Reuses the const search; the cast is allowed because *this is not const in this overload. The
// reference is good only while the caller holds the lock, as add_event can move the events when it
// inserts and sorts.
Event &EventStore::find(const std::string &slug)
{
    return const_cast<Event &>(std::as_const(*this).find(slug));
}

const Event &EventStore::find(const std::string &slug) const
{
    const auto it = std::find_if(events.begin(), events.end(), [&](const Event &e) { return e.slug == slug; });
    if (it == events.end())
        throw RequestError(404, "unknown event");
    return *it;
}

fs::path EventStore::event_dir(const std::string &slug) const
{
    return root / "events" / slug;
}

void EventStore::save_guests(const Event &event) const
{
    // A default json value is null, so without array() an event with no guests would be saved as
    // null and not as an empty list.
    json list = json::array();
    for (const Guest &guest : event.guests)
        list.push_back(to_json(guest));
    write_file(event_dir(event.slug) / "guests.json", list.dump(2));
}

void EventStore::save_matches(const Event &event) const
{
    json list = json::array();
    for (const Match &match : event.matches)
        list.push_back(to_json(match));
    write_file(event_dir(event.slug) / "matches.json", list.dump(2));
}

// Copies the sample photos into the folder, which is created if needed. A file of the same name is
// replaced, and other files stay.
void write_sample_photos(const fs::path &folder)
{
    fs::create_directories(folder);
    for (const auto &photo : fs::directory_iterator(samples_dir() / "photos"))
        write_file(folder / photo.path().filename(), read_file(photo.path()));
}

} // namespace webapp
