#pragma once

// One synchronisation as the sync tests see it.

#include "base/remote_api.h"
#include "support/stream_capture.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace sync_run {

// What one synchronisation did: its result (none when it threw), the text of
// what it threw, and what it wrote to stdout.
struct Outcome {
    std::optional<bool> result;
    std::string error;
    std::string out;
};

inline Outcome run(const QString &event, const QString &python = {}, const QString &script = {})
{
    Outcome outcome;
    outcome.out = test_support::capture_stdout([&] {
        try {
            outcome.result = remote_api::sync_remote_event(event, python, script);
        } catch (const std::runtime_error &error) {
            outcome.error = error.what();
        }
    });
    return outcome;
}

} // namespace sync_run
