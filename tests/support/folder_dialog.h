#pragma once

// Answers the folder dialog that the next button press opens, as an operator
// would: once the dialog is up, it picks the folder (or cancels).

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

namespace folder_dialog {

inline void answerNext(bool accept, const QString &folder)
{
    QTimer::singleShot(0, [accept, folder] {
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
    });
}

} // namespace folder_dialog
