#pragma once

// The operator's window and the program's start-up.

#include "base/worker_log.h"

#include <QString>
#include <QWidget>

#include <optional>

class ActivityLog;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace launcher {

// Runs the program: reads the configuration, builds and shows the window and
// returns the event loop's exit code. A failure while the window is built
// writes its description to stderr and returns a non-zero code.
int run(int argc, char **argv);

} // namespace launcher

class EventLauncher : public QWidget
{
    Q_OBJECT

public:
    EventLauncher();

    void loadEvents();
    void appendLog(const QString &message);
    void refreshWorkerLog();
    void selectFolder();
    void openRegistrationPage();
    void openEventDashboard();
    void startAI();
    void updateDashboard();

private:
    // The widgets that no handler touches, which the constructor keeps only
    // while it builds the window.
    struct WindowParts {
        QLabel *title = nullptr;
        QLabel *eventCaption = nullptr;
        QPushButton *openRegisterBtn = nullptr;
        QPushButton *openDashboardBtn = nullptr;
        QLabel *folderCaption = nullptr;
        QPushButton *browseBtn = nullptr;
        QPushButton *startBtn = nullptr;
        QLabel *logCaption = nullptr;
    };

    WindowParts createWidgets();
    void createLayout(const WindowParts &parts);
    void connectHandlers(const WindowParts &parts);
    void runReportingFailures(void (EventLauncher::*handler)(), const QString &failedStatus) noexcept;
    void openPage(const QString &path, const QString &successStatus, const QString &logPrefix);

    std::optional<qint64> worker_process;
    // The worker-log text last shown, kept as the file's bytes; logView shows
    // it and the launcher's lines after it.
    worker_log::WorkerLogText last_log_text;
    QComboBox *eventBox = nullptr;
    QLabel *folderLabel = nullptr;
    QLabel *status = nullptr;
    QLabel *processed = nullptr;
    QLabel *matches = nullptr;
    QLabel *guests = nullptr;
    ActivityLog *logView = nullptr;
    QTimer *timer = nullptr;
};
