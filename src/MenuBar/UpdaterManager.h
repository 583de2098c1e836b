#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include "Services/UpdateChecker.h"

// The update controller: Ostrel's own checker in place of an update framework. It keeps its
// settings in the application settings: the feed address "ostrel.updates.feedURL" (empty by
// default, and then nothing is ever fetched), the automatic-check flag (on by default), the
// automatic-download flag and the time of the last automatic check.
//
// Started at creation: while automatic checks are on and a feed is set, it checks once a day
// (the first time a minute after start-up). A check that finds a newer version tells the user
// and offers the version's download page; nothing is downloaded or run. The automatic-download
// flag is kept for the settings' switch only: this checker never downloads.
//
// checkForUpdates() is the user's "Verificar atualizações…": it always reports its outcome
// (up to date, newer version, no feed configured, or the failure).
class UpdaterController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdaterController)

public:
    static inline const QString NoFeedText = QStringLiteral("Nenhum endereço de atualizações configurado.");
    static inline const QString UpToDateText = QStringLiteral("O Ostrel está atualizado (versão %1).");
    static inline const QString NewerText = QStringLiteral("O Ostrel %1 está disponível. Você tem a versão %2.");
    static constexpr int IntervalSeconds = 24 * 60 * 60;
    static constexpr int FirstCheckDelayMs = 60 * 1000;

    struct Report
    {
        bool userInitiated = false;
        bool ok = false;
        bool isNewer = false;
        QString latestVersion;
        QUrl pageURL;
        // What the user is told: one of the texts above or the checker's failure text.
        QString message;
    };

    explicit UpdaterController(QString currentVersion, QObject* parent = nullptr);

    UpdateChecker* checker() const { return m_checker; }
    // Dialogs are on by default; tests read checkFinished instead.
    void setShowsDialogs(bool shows) { m_showsDialogs = shows; }

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);
    QUrl feedURL() const;

public slots:
    // The user-initiated check.
    void checkForUpdates();

signals:
    void checkFinished(const UpdaterController::Report& report);

private:
    void scheduledCheck();
    void run(bool userInitiated);
    void present(const Report& report);

    QString m_currentVersion;
    UpdateChecker* m_checker;
    QTimer m_schedule;
    bool m_showsDialogs = true;
    bool m_checking = false;
};

// The observable face of the update controller for the settings' About tab.
class UpdaterManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdaterManager)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
            setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(bool automaticallyDownloadsUpdates READ automaticallyDownloadsUpdates WRITE
            setAutomaticallyDownloadsUpdates NOTIFY automaticallyDownloadsUpdatesChanged)

public:
    explicit UpdaterManager(QString currentVersion = QStringLiteral(OSTREL_VERSION), QObject* parent = nullptr);

    // Created on first use (the application entry does so early), then kept.
    static UpdaterManager& shared();

    UpdaterController* controller() const { return m_controller; }

    bool automaticallyChecksForUpdates() const { return m_automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const { return m_automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on);

signals:
    void automaticallyChecksForUpdatesChanged(bool on);
    void automaticallyDownloadsUpdatesChanged(bool on);

private:
    UpdaterController* m_controller;
    bool m_automaticallyChecks;
    bool m_automaticallyDownloads;
};
