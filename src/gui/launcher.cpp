#include "gui/launcher.h"

#include "base/event_list.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/launcher_log.h"
#include "base/launcher_settings.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/remote_api.h"
#include "base/status_file.h"
#include "base/worker_scripts.h"
#include "gui/activity_log.h"
#include "gui/fitting_label.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <initializer_list>
#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

const QString NO_EVENTS_ITEM = u"No events found"_s;

// On stderr, and in the launcher log with its time, as one line.
std::string reportFailure(const std::string &text)
{
    const std::string line = launcher_log::one_line(text);
    platform::write_line(stderr, line);
    launcher_log::append(line);
    return line;
}

// A start that fails ends the program; an operator who has no stream to read
// it from gets the same text in a message box.
int startFailed(const std::string &text)
{
    const std::string line = reportFailure(text);
    if (!platform::has_error_stream())
        platform::show_failure_box(u"Kestrion"_s, QString::fromStdString(line));
    return 1;
}

// The one-second refresh runs inside this guard: it reports nothing on any
// stream, and the next tick simply tries again.
template <typename Refresh>
void silently(Refresh &&refresh) noexcept
{
    try {
        refresh();
    } catch (...) {
        return;
    }
}

// The title bar's and the task bar's icon, at the sizes they ask for.
QIcon launcherIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 256})
        icon.addFile(u":/kestrion/kestrion-%1.png"_s.arg(size), QSize(size, size));
    return icon;
}

} // namespace

namespace launcher {

int run(int argc, char **argv)
{
    platform::attach_to_parent_console();
    try {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        paths::init_locations(paths::compute_locations(paths::running_context(environment)));
        remote_api::init_settings(remote_api::settings_from_environment(environment));
        launcher_settings::init_web_app_url(launcher_settings::web_app_url_from_environment(environment));
    } catch (const std::exception &error) {
        return startFailed(std::string("Kestrion cannot start: ") + error.what());
    }

    QApplication app(argc, argv);
    std::unique_ptr<EventLauncher> window;
    try {
        window = std::make_unique<EventLauncher>();
    } catch (const std::exception &error) {
        return startFailed(std::string("Kestrion cannot start: ") + error.what());
    }
    window->show();
    return QApplication::exec();
}

} // namespace launcher

EventLauncher::EventLauncher()
    : QWidget(nullptr)
{
    paths::ensure_data_dirs();
    worker_process.reset();
    last_log_text.clear();

    setWindowTitle(u"Kestrion"_s);
    setWindowIcon(launcherIcon());
    setGeometry(200, 200, 480, 620);

    const WindowParts parts = createWidgets();
    createLayout(parts);
    connectHandlers(parts);

    loadEvents();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { silently([this] { updateDashboard(); }); });
    timer->start(1000);
}

EventLauncher::WindowParts EventLauncher::createWidgets()
{
    const auto label = [](const QString &name, const QString &text) {
        auto *widget = new QLabel(text);
        widget->setObjectName(name);
        return widget;
    };
    // Labels whose texts come from the operator, the data folder or the worker.
    const auto fitting = [](const QString &name, const QString &text) {
        auto *widget = new FittingLabel(text);
        widget->setObjectName(name);
        return widget;
    };
    const auto button = [](const QString &name, const QString &text) {
        auto *widget = new QPushButton(text);
        widget->setObjectName(name);
        return widget;
    };

    WindowParts parts;
    parts.title = label(u"title"_s, u"KESTRION"_s);
    parts.title->setStyleSheet(u"font-size:22px;font-weight:bold"_s);
    parts.eventCaption = label(QString(), u"Select Event"_s);
    eventBox = new QComboBox;
    eventBox->setObjectName(u"eventBox"_s);
    // A long event name is cut in the box and shown whole in its tooltip.
    eventBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    eventBox->setMinimumContentsLength(16);
    connect(eventBox, &QComboBox::currentTextChanged, eventBox, &QComboBox::setToolTip);
    parts.openRegisterBtn = button(u"openRegisterBtn"_s, u"Open Registration Page"_s);
    parts.openDashboardBtn = button(u"openDashboardBtn"_s, u"Open Event Dashboard"_s);

    parts.folderCaption = label(QString(), u"Select Photo Folder"_s);
    folderLabel = fitting(u"folderLabel"_s, u"No folder selected"_s);
    parts.browseBtn = button(u"browseBtn"_s, u"Browse Folder"_s);
    parts.startBtn = button(u"startBtn"_s, u"Start AI"_s);

    status = fitting(u"status"_s, u"Data Folder: "_s + paths::locations().DATA_DIR);
    // The operator copies the address from here when no browser starts.
    status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const status_file::CounterTexts counters = status_file::initial_counter_texts();
    processed = fitting(u"processed"_s, counters.processed);
    matches = fitting(u"matches"_s, counters.matches);
    guests = fitting(u"guests"_s, counters.guests);

    parts.logCaption = label(QString(), u"Activity Log"_s);
    logView = new ActivityLog(last_log_text);
    logView->setObjectName(u"logView"_s);
    logView->setMinimumHeight(180);
    return parts;
}

void EventLauncher::createLayout(const WindowParts &parts)
{
    auto *layout = new QVBoxLayout;
    // Top to bottom, as the operator reads the window.
    const std::initializer_list<QWidget *> order = {
        parts.title,    parts.eventCaption, eventBox,        parts.openRegisterBtn, parts.openDashboardBtn,
        parts.folderCaption, folderLabel,   parts.browseBtn, parts.startBtn,        status,
        processed,      matches,            guests,          parts.logCaption,      logView};
    for (QWidget *widget : order)
        layout->addWidget(widget);
    setLayout(layout);
    // Screen readers announce the list and the log by their captions.
    parts.eventCaption->setBuddy(eventBox);
    parts.logCaption->setBuddy(logView);
}

void EventLauncher::connectHandlers(const WindowParts &parts)
{
    const auto onClick = [this](QPushButton *button, void (EventLauncher::*handler)(), const QString &failedStatus) {
        connect(button, &QPushButton::clicked, this,
                [this, handler, failedStatus] { runReportingFailures(handler, failedStatus); });
    };
    const QString failed = u"Status: Failed, see the activity log"_s;
    onClick(parts.openRegisterBtn, &EventLauncher::openRegistrationPage, failed);
    onClick(parts.openDashboardBtn, &EventLauncher::openEventDashboard, failed);
    onClick(parts.browseBtn, &EventLauncher::selectFolder, failed);
    onClick(parts.startBtn, &EventLauncher::startAI, u"Status: Start failed, see the activity log"_s);
}

// Every handler runs inside this guard: an unexpected failure ends the handler
// and is reported on stderr, in launcher.log and in the window, which stays
// open. Qt never sees an exception.
void EventLauncher::runReportingFailures(void (EventLauncher::*handler)(), const QString &failedStatus) noexcept
{
    std::string line;
    try {
        (this->*handler)();
        return;
    } catch (const std::exception &error) {
        line = reportFailure(std::string("Error: ") + error.what());
    } catch (...) {
        line = reportFailure("Error: unexpected failure");
    }
    // The operator of a program started without a console sees it here.
    silently([&] {
        appendLog(QString::fromStdString(line));
        status->setText(failedStatus);
    });
}

void EventLauncher::loadEvents()
{
    eventBox->clear();
    const event_list::EventList list = event_list::load(paths::locations().EVENTS_DIR);
    if (list.names.isEmpty())
        eventBox->addItem(NO_EVENTS_ITEM);
    else
        eventBox->addItems(list.names);
    for (const QString &line : list.account)
        appendLog(line);
}

void EventLauncher::appendLog(const QString &message)
{
    // One line each: an event identifier's CR or LF cannot start a line of its own.
    QString line = message;
    line.replace(u'\r', u' ').replace(u'\n', u' ');
    logView->appendLine(line);
}

void EventLauncher::selectFolder()
{
    const QString folder = QFileDialog::getExistingDirectory(this, u"Select Photo Folder"_s);
    if (folder.isEmpty())
        return;
    folderLabel->setText(folder);
    appendLog(u"Selected photo folder: "_s + folder);
}

void EventLauncher::openRegistrationPage()
{
    openPage(u"/register?event="_s, u"Status: Registration page opened"_s, u"Opened registration page for "_s);
}

void EventLauncher::openEventDashboard()
{
    openPage(u"/event/"_s, u"Status: Event dashboard opened"_s, u"Opened event dashboard for "_s);
}

void EventLauncher::startAI()
{
    const QString event = eventBox->currentText();
    const QString folder = folderLabel->text();
    if (event == NO_EVENTS_ITEM) {
        status->setText(u"No event selected"_s);
        return;
    }
    if (!files::name_taken(folder)) {
        status->setText(u"Select photo folder"_s);
        return;
    }

    const paths::Locations &locations = paths::locations();
    QFile::remove(locations.WORKER_LOG_FILE);
    // Empties last_log_text with the view that shows it.
    logView->clear();
    appendLog(u"Syncing event "_s + event + u" from web app..."_s);

    const QString python = worker_scripts::interpreter_path();
    const QString worker = worker_scripts::ai_worker_script_path();
    const bool synced = remote_api::sync_remote_event(event, python, worker_scripts::embedding_script_path());
    appendLog(synced ? u"Sync complete"_s : u"Sync skipped or failed"_s);

    files::write_over(locations.WATCH_FILE, launcher_settings::watch_file_text(folder));
    worker_process = worker_scripts::start_ai_worker(python, worker, event, folder);
    status->setText(u"Status: AI Running"_s);
    appendLog(u"Worker started for "_s + event);
}

void EventLauncher::openPage(const QString &path, const QString &successStatus, const QString &logPrefix)
{
    const QString event = eventBox->currentText();
    if (event == NO_EVENTS_ITEM) {
        status->setText(u"No event selected"_s);
        return;
    }
    const QString address = launcher_settings::web_app_url() + path + event;
    if (QDesktopServices::openUrl(QUrl(address))) {
        status->setText(successStatus);
        appendLog(logPrefix + event);
    } else {
        status->setText(u"Open this URL: "_s + http_client::printable_address(address));
    }
}

void EventLauncher::refreshWorkerLog()
{
    // logView watches last_log_text: a changed text replaces what it shows
    // and scrolls to its end.
    last_log_text.refresh(paths::locations().WORKER_LOG_FILE);
}

void EventLauncher::updateDashboard()
{
    // A failure with the log (memory running out on a huge one, say) never
    // keeps the counters from showing.
    silently([this] { refreshWorkerLog(); });
    const std::optional<status_file::CounterTexts> counters =
        status_file::read_status(paths::locations().STATUS_FILE);
    if (!counters)
        return;
    processed->setText(counters->processed);
    matches->setText(counters->matches);
    guests->setText(counters->guests);
}
