#include "UpdaterManager.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"

UpdaterController::UpdaterController(QString currentVersion, QObject* parent)
    : QObject(parent)
    , m_currentVersion(std::move(currentVersion))
    , m_checker(new UpdateChecker(this))
{
    // The schedule wakes up every hour and checks when a day has passed since the last check, so
    // a machine that sleeps through the day still checks soon after it wakes.
    m_schedule.setInterval(60 * 60 * 1000);
    connect(&m_schedule, &QTimer::timeout, this, &UpdaterController::scheduledCheck);
    m_schedule.start();
    QTimer::singleShot(FirstCheckDelayMs, this, &UpdaterController::scheduledCheck);
}

bool UpdaterController::automaticallyChecksForUpdates() const
{
    return AppSettings::shared()
        .value(SettingsKeys::UpdatesAutomaticallyCheck, SettingsKeys::UpdatesAutomaticallyCheckDefault)
        .toBool();
}

void UpdaterController::setAutomaticallyChecksForUpdates(bool on)
{
    AppSettings::shared().setValue(SettingsKeys::UpdatesAutomaticallyCheck, on);
}

bool UpdaterController::automaticallyDownloadsUpdates() const
{
    return AppSettings::shared()
        .value(SettingsKeys::UpdatesAutomaticallyDownload, SettingsKeys::UpdatesAutomaticallyDownloadDefault)
        .toBool();
}

void UpdaterController::setAutomaticallyDownloadsUpdates(bool on)
{
    AppSettings::shared().setValue(SettingsKeys::UpdatesAutomaticallyDownload, on);
}

QUrl UpdaterController::feedURL() const
{
    const QString text = AppSettings::shared().value(SettingsKeys::UpdatesFeedURL).toString().trimmed();
    return text.isEmpty() ? QUrl() : QUrl(text, QUrl::StrictMode);
}

void UpdaterController::checkForUpdates()
{
    run(true);
}

void UpdaterController::scheduledCheck()
{
    if (!automaticallyChecksForUpdates() || feedURL().isEmpty())
        return;
    const QDateTime last = AppSettings::shared().value(SettingsKeys::UpdatesLastCheck).toDateTime();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (last.isValid() && last <= now && last.secsTo(now) < IntervalSeconds)
        return;
    run(false);
}

void UpdaterController::run(bool userInitiated)
{
    const QUrl feed = feedURL();
    if (feed.isEmpty()) {
        if (userInitiated)
            present(Report { true, false, false, {}, {}, NoFeedText });
        return;
    }
    if (m_checking && !userInitiated)
        return;
    m_checking = true;
    if (!userInitiated)
        AppSettings::shared().setValue(SettingsKeys::UpdatesLastCheck, QDateTime::currentDateTimeUtc());
    m_checker->check(feed, m_currentVersion, this, [this, userInitiated](Result<UpdateChecker::Outcome> outcome) {
        m_checking = false;
        Report report;
        report.userInitiated = userInitiated;
        report.ok = outcome.ok();
        if (outcome) {
            report.isNewer = outcome->isNewer;
            report.latestVersion = outcome->latestVersion;
            report.pageURL = outcome->pageURL;
            report.message = outcome->isNewer ? NewerText.arg(outcome->latestVersion, m_currentVersion)
                                              : UpToDateText.arg(m_currentVersion);
        } else {
            report.message = outcome.errorText();
            qWarning("Update check failed: %s", qPrintable(report.message));
        }
        // A background check speaks up only when there is something new.
        if (userInitiated || report.isNewer)
            present(report);
    });
}

void UpdaterController::present(const Report& report)
{
    emit checkFinished(report);
    if (!m_showsDialogs)
        return;
    auto* box = new QMessageBox(report.ok ? QMessageBox::Information : QMessageBox::Warning,
        QStringLiteral("Atualizações do Ostrel"), report.message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The message carries the feed's version text.
    box->setTextFormat(Qt::PlainText);
    if (report.isNewer) {
        QPushButton* open = box->addButton(QStringLiteral("Abrir página"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Depois"), QMessageBox::RejectRole);
        connect(open, &QPushButton::clicked, box, [page = report.pageURL] { QDesktopServices::openUrl(page); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->show();
    box->raise();
    box->activateWindow();
}

UpdaterManager::UpdaterManager(QString currentVersion, QObject* parent)
    : QObject(parent)
    , m_controller(new UpdaterController(std::move(currentVersion), this))
    , m_automaticallyChecks(m_controller->automaticallyChecksForUpdates())
    , m_automaticallyDownloads(m_controller->automaticallyDownloadsUpdates())
{ }

UpdaterManager& UpdaterManager::shared()
{
    static UpdaterManager* manager = new UpdaterManager();
    return *manager;
}

void UpdaterManager::setAutomaticallyChecksForUpdates(bool on)
{
    if (m_automaticallyChecks == on)
        return;
    m_automaticallyChecks = on;
    emit automaticallyChecksForUpdatesChanged(on);
    m_controller->setAutomaticallyChecksForUpdates(m_automaticallyChecks);
}

void UpdaterManager::setAutomaticallyDownloadsUpdates(bool on)
{
    if (m_automaticallyDownloads == on)
        return;
    m_automaticallyDownloads = on;
    emit automaticallyDownloadsUpdatesChanged(on);
    m_controller->setAutomaticallyDownloadsUpdates(m_automaticallyDownloads);
}
