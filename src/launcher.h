#pragma once

// The operator's window and the program's start-up.

#include <QProcessEnvironment>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTimer;

namespace launcher {

// Pure: the page base address as start-up reads it, unchanged (no "/" removed).
QString web_app_url_from_environment(const QProcessEnvironment &environment);

// Start-up sets it once; the page buttons read it afterwards.
void init_web_app_url(const QString &url);
const QString &web_app_url();

// Pure: the watch file's one line for a photo folder, each backslash turned into "/".
std::string watch_file_text(const QString &folder);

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
    void openPage(const QString &path, const QString &successStatus, const QString &logPrefix);

    std::optional<qint64> worker_process;
    QString last_log_text;
    QComboBox *eventBox = nullptr;
    QLabel *folderLabel = nullptr;
    QLabel *status = nullptr;
    QLabel *processed = nullptr;
    QLabel *matches = nullptr;
    QLabel *guests = nullptr;
    QPlainTextEdit *logView = nullptr;
    QTimer *timer = nullptr;
    // Whether the activity log shows exactly last_log_text, so that a grown
    // worker log can be shown by adding its tail.
    bool log_view_holds_worker_log = true;
};
