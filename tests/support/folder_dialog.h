#pragma once

// Presses a button that opens the folder dialog and answers the dialog as an
// operator would: picks the folder, or cancels. A check that fails inside the
// dialog closes it, so the press returns and the test ends there.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

namespace folder_dialog {

namespace detail {

inline void answer(bool accept, const QString &folder)
{
    QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Photo Folder"));
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    if (accept) {
        dialog->setDirectory(folder);
        dialog->selectFile(folder);
        static_cast<QDialog *>(dialog)->accept();
    } else {
        dialog->reject();
    }
}

inline void closeModal()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
    else if (modal)
        modal->close();
}

inline void requireOpened(bool opened)
{
    QVERIFY2(opened, "the press opened no dialog");
}

} // namespace detail

// False when a check failed; the failure is already recorded.
[[nodiscard]] inline bool pressAndAnswer(QAbstractButton *button, bool accept, const QString &folder = {})
{
    bool opened = false;
    QTimer answering;
    answering.setSingleShot(true);
    QObject::connect(&answering, &QTimer::timeout, &answering, [&] {
        opened = true;
        detail::answer(accept, folder);
        if (QTest::currentTestFailed())
            detail::closeModal();
    });
    answering.start(0);
    button->click();
    answering.stop();
    if (!QTest::currentTestFailed())
        detail::requireOpened(opened);
    return !QTest::currentTestFailed();
}

} // namespace folder_dialog
