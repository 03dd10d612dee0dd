#pragma once

// Pairs of names that fold together on one side and only look alike on the
// other: Windows' file systems upper-case each UTF-16 unit with their own
// table, the stand-in web application folds by Unicode's simple case folding.

#include <QString>
#include <QTest>

namespace test_support {

// Columns: first, second (QString), sameOnWindows, sameInWebApp (bool).
inline void add_names_that_fold_columns()
{
    using namespace Qt::StringLiterals;
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("sameOnWindows");
    QTest::addColumn<bool>("sameInWebApp");

    QTest::newRow("ASCII") << u"Ana"_s << u"ANA"_s << true << true;
    QTest::newRow("E acute") << u"\u00c9mile"_s << u"\u00e9MILE"_s << true << true;
    QTest::newRow("capital and small sigma") << u"\u03a3"_s << u"\u03c3"_s << true << true;
    QTest::newRow("capital and final sigma") << u"\u03a3"_s << u"\u03c2"_s << false << true;
    QTest::newRow("small and final sigma") << u"\u03c3"_s << u"\u03c2"_s << false << true;
    QTest::newRow("I and i") << u"I"_s << u"i"_s << true << true;
    QTest::newRow("dotted capital I and i") << u"\u0130"_s << u"i"_s << false << false;
    QTest::newRow("I and dotless i") << u"I"_s << u"\u0131"_s << false << false;
    QTest::newRow("dotted capital I and dotless i") << u"\u0130"_s << u"\u0131"_s << false << false;
    QTest::newRow("sharp s and capital sharp s") << u"Stra\u00dfe"_s << u"STRA\u1e9eE"_s << false << true;
    QTest::newRow("capital and small DZ with caron") << u"\u01c4"_s << u"\u01c6"_s << true << true;
    QTest::newRow("title-case and small DZ with caron") << u"\u01c5"_s << u"\u01c6"_s << false << true;
    QTest::newRow("Kelvin sign and k") << u"\u212a"_s << u"k"_s << false << true;
    QTest::newRow("beyond U+FFFF, Deseret") << u"\U00010400"_s << u"\U00010428"_s << false << true;
    QTest::newRow("composed and decomposed e acute") << u"Ren\u00e9e"_s << u"Rene\u0301e"_s << false << false;
    QTest::newRow("e and e acute") << u"Rene"_s << u"Ren\u00e9"_s << false << false;
}

} // namespace test_support
