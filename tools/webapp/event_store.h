#pragma once

// The web application's events, guests, uploaded matches and last progress
// counters, kept in memory and written through to a data folder.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace webapp {

// A refusal of a request: its HTTP status and a short message for the client.
class RequestError : public std::runtime_error
{
public:
    RequestError(int status, const std::string &message) : std::runtime_error(message), status(status) {}
    int status;
};

struct Guest {
    std::string name;
    std::string email;
    std::string created_at;
    std::string selfie;  // file name in the event's "selfies" folder, chosen by the server
};

struct Match {
    std::string guest;
    std::string file;           // file name in the event's "matches" folder, chosen by the server
    std::string original_name;  // what the uploader called it, shown only
    std::string received_at;
};

struct Progress {
    std::int64_t processed = 0;
    std::int64_t matches = 0;
    std::int64_t guests = 0;
    std::string received_at;
};

struct Event {
    std::string slug;
    std::string name;
    std::string created_at;
    std::vector<Guest> guests;
    std::vector<Match> matches;
    std::optional<Progress> progress;
};

// Pure checks of what clients send.
bool is_slug(const std::string &text);
// A guest name must serve as a folder name on the operator's machine, Windows included.
std::optional<std::string> guest_name_problem(const std::string &name);
std::optional<std::string> email_problem(const std::string &email);
bool is_jpeg(const std::string &bytes);
// The last component of a client's file name, for display.
std::string display_file_name(const std::string &client_name);

class EventStore
{
public:
    // Loads what the data folder holds; throws std::runtime_error naming the file it cannot read.
    explicit EventStore(std::filesystem::path data_dir);

    // Adds the sample events when the data folder holds no event. True when it seeded.
    bool seed_if_empty();

    std::vector<std::string> slugs() const;
    // Throws RequestError 404 for an unknown event.
    Event event(const std::string &slug) const;

    Guest add_guest(const std::string &slug, const std::string &name, const std::string &email,
                    const std::string &selfie_bytes);
    Match add_match(const std::string &slug, const std::string &guest, const std::string &client_file_name,
                    const std::string &bytes);
    // Removes the guest's matches and their files; returns how many there were.
    std::size_t reset_guest(const std::string &slug, const std::string &guest);
    void set_progress(const std::string &slug, const Progress &progress);

    // The bytes of a stored selfie or match, if the event lists that file.
    std::optional<std::string> selfie_bytes(const std::string &slug, const std::string &file) const;
    std::optional<std::string> match_bytes(const std::string &slug, const std::string &file) const;

    const std::filesystem::path &data_dir() const { return root; }

private:
    static Event load_event(const std::filesystem::path &folder);
    Event &find(const std::string &slug);
    const Event &find(const std::string &slug) const;
    std::filesystem::path event_dir(const std::string &slug) const;
    void save_guests(const Event &event) const;
    void save_matches(const Event &event) const;
    void add_event(const std::string &slug, const std::string &name);

    std::filesystem::path root;
    std::vector<Event> events;
    mutable std::mutex mutex;
};

// Writes the sample photo folder: group photographs in which the worker finds
// some seeded guests by their faces, and other people who are no guests.
void write_sample_photos(const std::filesystem::path &folder);

} // namespace webapp
