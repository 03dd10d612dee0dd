/*
 * Turns the expected line into an anchored regular expression, literal except at each "{reason}",
 * and matches the whole text against it.
 */
#include "support/failure_line.h"

#include <QRegularExpression>
#include <QStringList>

namespace test_support {

QString failure_text_mismatch(const QString &text, const QString &expected)
{
    // The split comes before the escaping, which would change the braces and hide the marker.
    QStringList parts = expected.split(QStringLiteral("{reason}"));
    for (QString &part : parts)
        part = QRegularExpression::escape(part);
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(parts.join(QStringLiteral("[^\\n]+"))));
    if (pattern.match(text).hasMatch())
        return {};
    return QStringLiteral("got:      %1\nexpected: %2").arg(text, expected);
}

} // namespace test_support
