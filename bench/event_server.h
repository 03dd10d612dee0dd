#pragma once

// The web application as the synchronisation benchmarks see it: each event's
// answer by its identifier, and the same selfie at every "/selfie/NUMBER".
// The answers name the server's port, so they are given once it listens and
// before the first synchronisation.

#include <httplib.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>

class EventServer
{
public:
    EventServer(httplib::Server &server, std::string selfie_bytes) : selfie(std::move(selfie_bytes))
    {
        server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            ++count;
            const auto found = request.path.starts_with(EVENT_PATH) ? answers.find(request.path.substr(EVENT_PATH.size()))
                                                                     : answers.end();
            if (found != answers.end())
                response.set_content(found->second, "application/json");
            else if (request.path.starts_with("/selfie/"))
                response.set_content(selfie, "image/jpeg");
            else
                response.status = 404;
        });
    }

    void answer(const std::string &event, std::string text) { answers[event] = std::move(text); }
    int requests() const { return count; }

private:
    static constexpr std::string_view EVENT_PATH = "/api/operator/event/";

    std::string selfie;
    std::map<std::string, std::string> answers;
    std::atomic<int> count = 0;
};
