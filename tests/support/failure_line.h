#pragma once

// Failure lines whose reason comes from a library (libcurl's transfer errors,
// the JSON reader's parse errors): a test checks our context text and the
// shape, and leaves the wording to the library, which may change it.

#include <QString>

namespace test_support {

// Empty when text is expected exactly, where each "{reason}" in expected stands
// for a library's own description: any text of one line, not empty. Otherwise
// both texts, for the failure message.
QString failure_text_mismatch(const QString &text, const QString &expected);

} // namespace test_support
