#include "LocalRuntime.h"

#include <optional>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QUrl>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Common/WorkerThreads.h"
#include "Config/CameraConfigStore.h"
#include "Config/Go2rtcConfigWriter.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPCredentialStore.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FfmpegClipRecorder.h"
#include "Runtime/FfmpegSegmentRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/MotionMonitor.h"
#include "Services/AppNotification.h"
#include "Services/CameraService.h"
#include "Services/ClipService.h"
#include "Services/ContextCallback.h"
#include "Services/CredentialRedaction.h"
#include "Services/RecordingRetention.h"
#include "Services/SnapshotService.h"
#include "Services/WidgetPublisher.h"

Q_LOGGING_CATEGORY(lcRuntime, "ostrel.runtime")

namespace {

LocalRuntime* s_shared = nullptr;

// SQLite's primary result codes for a database another connection holds (the extended codes
// carry them in their low byte): such a failure ends once the other side lets go.
constexpr int SqliteBusy = 5;
constexpr int SqliteLocked = 6;

bool isBusyOrLocked(const Error& error)
{
    const int primary = error.code() & 0xff;
    return primary == SqliteBusy || primary == SqliteLocked;
}

QString configPath()
{
    return OstrelPaths::path(Go2rtcConfigWriter::FileName);
}

}

// What the bootstrap's blocking first part hands back to the main thread.
struct LocalRuntime::Prepared
{
    // The loaded (and, when credentials moved, saved) document; absent when loading failed.
    std::optional<CamerasDocument> document;
    // The text of the step that failed; empty when all went well.
    QString failure;
    LocalRuntime::Retry retry = LocalRuntime::Retry::Never;
    QList<CameraConfig> missingCredentials;
    // Cameras left out of go2rtc.yaml because their URL holds a control character.
    QList<CameraConfig> unusableURLs;
    // cameras.json's identity: that of the bytes the load read (CameraConfigStore::load).
    QByteArray documentFingerprint;
    // The load failed without reading cameras.json (CameraConfigStore::load's `refused`).
    bool documentRefused = false;
};

LocalRuntime::LocalRuntime(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(dependencies)
    , m_go2rtcClient(Go2rtcClient::DefaultBaseURL, Go2rtcClient::DefaultTimeout)
{
    Q_ASSERT(m_deps.secrets);
    m_configRenderer.setMaxThreadCount(1);
    m_cameraService
        = new CameraService(RTSPCredentialStore(*m_deps.secrets), CamerasDocument::empty(), MediaRepository(), this);
    m_go2rtcManager = new Go2rtcProcessManager(this);
    m_cameraService->setRecordingReconciler([this] { reconcileRecording(); });
    // Until the bootstrap has read cameras.json, the service's empty document is not the user's.
    m_cameraService->setFileState(CameraService::FileState::NotReadYet);
    // A save that could not move a refused cameras.json aside may have found it put right.
    connect(m_cameraService, &CameraService::refusedFileMayHaveChanged, this, &LocalRuntime::documentFolderChanged,
        Qt::QueuedConnection);

    // Nothing of the runtime fails silently: the journal gets each new error of the server too.
    connect(m_go2rtcManager, &Go2rtcProcessManager::lastErrorChanged, this, &LocalRuntime::logRuntimeError);
    // A server that was slow to answer at start-up answers later (a busy machine, a camera that
    // holds go2rtc up): its "not answering" text no longer describes anything.
    connect(m_go2rtcManager, &Go2rtcProcessManager::isApiReadyChanged, this, [this](bool ready) {
        if (ready && m_errorAwaitsServer)
            setBootstrapError(m_unusableURLsText);
    });
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(BootstrapRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &LocalRuntime::bootstrap);
    connect(&m_documentPoll, &QTimer::timeout, this, &LocalRuntime::documentFolderChanged);
}

LocalRuntime::~LocalRuntime()
{
    if (s_shared == this)
        s_shared = nullptr;
}

LocalRuntime* LocalRuntime::shared()
{
    return s_shared;
}

void LocalRuntime::setShared(LocalRuntime* runtime)
{
    s_shared = runtime;
}

QList<CameraConfig> LocalRuntime::runtimeCameras() const
{
    return m_cameraService->runtimeCameras();
}

bool LocalRuntime::streamingOnline()
{
    HealthMonitor* health = healthMonitor();
    return health->hasChecked() ? health->go2rtcOnline() : m_go2rtcManager->isApiReady();
}

HealthMonitor* LocalRuntime::healthMonitor()
{
    if (!m_healthMonitor) {
        const QPointer<LocalRuntime> self(this);
        HealthMonitor::Dependencies deps;
        deps.go2rtc = m_go2rtcClient;
        deps.media = MediaRepository();
        deps.coordinator = m_deps.coordinator;
        deps.notifications = m_deps.notifications;
        deps.camerasProvider = [self] { return self ? self->runtimeCameras() : QList<CameraConfig>(); };
        deps.schedulesProvider = [self] {
            return self ? self->m_cameraService->document().settings.privacySchedules : QList<PrivacySchedule>();
        };
        deps.serverEpoch = [self] { return self ? self->m_go2rtcManager->serverEpoch() : quint64(0); };
        deps.serverEpochAgeMs = [self] { return self ? self->m_go2rtcManager->serverEpochAgeMs() : qint64(0); };
        deps.serverLosses = [self] { return self ? self->m_go2rtcManager->serverLosses() : ServerLosses(); };
        // The widget follows the health statuses whether or not the grid is shown.
        deps.statusesPublished = [self] {
            if (self && self->m_healthMonitor)
                WidgetPublisher::publishFromHealth(
                    self->m_cameraService->document().cameras, self->m_healthMonitor->cameraStatuses());
        };
        m_healthMonitor = new HealthMonitor(std::move(deps), this);
    }
    return m_healthMonitor;
}

MotionMonitor* LocalRuntime::motionMonitor()
{
    if (!m_motionMonitor) {
        const QPointer<LocalRuntime> self(this);
        MotionMonitor::Dependencies deps;
        deps.go2rtc = m_go2rtcClient;
        deps.media = MediaRepository();
        deps.coordinator = m_deps.coordinator;
        deps.power = m_deps.power;
        deps.notifications = m_deps.notifications;
        deps.bus = m_deps.bus;
        deps.camerasProvider = [self] { return self ? self->runtimeCameras() : QList<CameraConfig>(); };
        deps.settingsProvider
            = [self] { return self ? self->m_cameraService->document().settings : CameraSettings::defaults(); };
        m_motionMonitor = new MotionMonitor(std::move(deps), this);
    }
    return m_motionMonitor;
}

SnapshotService* LocalRuntime::snapshotService()
{
    if (!m_snapshotService)
        m_snapshotService = new SnapshotService(m_go2rtcClient, MediaRepository(), this);
    return m_snapshotService;
}

ClipService* LocalRuntime::clipService()
{
    if (!m_clipService)
        m_clipService = new ClipService(m_go2rtcClient, MediaRepository(), FfmpegClipRecorder(), this);
    return m_clipService;
}

ContinuousRecorder* LocalRuntime::continuousRecorder()
{
    if (!m_continuousRecorder) {
        const QPointer<LocalRuntime> self(this);
        ContinuousRecorder::Dependencies deps;
        deps.go2rtc = m_go2rtcClient;
        deps.media = MediaRepository();
        deps.power = m_deps.power;
        deps.camerasProvider = [self] { return self ? self->runtimeCameras() : QList<CameraConfig>(); };
        deps.nextWantedChange = [self](const QDateTime& now) -> std::optional<QDateTime> {
            return self ? self->m_cameraService->nextPauseChange(now) : std::nullopt;
        };
        deps.bus = m_deps.bus;
        deps.serverEpoch = [self] { return self ? self->m_go2rtcManager->serverEpoch() : quint64(0); };
        m_continuousRecorder = new ContinuousRecorder(std::move(deps), this);
        connect(m_continuousRecorder, &ContinuousRecorder::lastRecordingErrorsChanged, this,
            &LocalRuntime::followRecordingErrors);
    }
    return m_continuousRecorder;
}

void LocalRuntime::followRecordingErrors()
{
    const QHash<QString, QString> errors = m_continuousRecorder->lastRecordingErrors();
    // An episode ends when the camera records again (or is no longer recorded).
    for (auto it = m_recordingEpisodes.begin(); it != m_recordingEpisodes.end();)
        it = errors.contains(it.key()) ? std::next(it) : m_recordingEpisodes.erase(it);
    for (auto it = errors.cbegin(); it != errors.cend(); ++it) {
        auto episode = m_recordingEpisodes.find(it.key());
        if (episode == m_recordingEpisodes.end()) {
            episode = m_recordingEpisodes.insert(it.key(), RecordingEpisode { ++m_recordingEpisodeSerial, false });
            // A failure that recording gets over by itself (go2rtc restarting) is told only when it lasts.
            QTimer::singleShot(m_recordingAlertDelayMs, this,
                [this, cameraId = it.key(), serial = episode->serial] { notifyRecordingError(cameraId, serial); });
        }
        // A full disk does not go away by itself: told at once.
        if (it.value().endsWith(ContinuousRecorder::DiskFullDetail))
            notifyRecordingError(it.key(), episode->serial);
    }
}

void LocalRuntime::notifyRecordingError(const QString& cameraId, quint64 serial)
{
    const auto episode = m_recordingEpisodes.find(cameraId);
    if (episode == m_recordingEpisodes.end() || episode->serial != serial || episode->notified)
        return;
    episode->notified = true;
    // The common causes in a sentence that says what to do; ffmpeg's words stay on the terminal.
    const QString text = ContinuousRecorder::noticeOf(m_continuousRecorder->lastRecordingErrors().value(cameraId),
        OstrelPaths::path(OstrelPaths::RecordingsFolder));
    if (!m_deps.notifications)
        return;
    QString name = cameraId;
    for (const CameraConfig& camera : m_cameraService->document().cameras) {
        if (camera.id == cameraId)
            name = camera.name;
    }
    m_deps.notifications->post(QStringLiteral("Gravação interrompida: %1").arg(name), text);
}

void LocalRuntime::setReady(bool ready)
{
    if (m_isReady == ready)
        return;
    m_isReady = ready;
    emit isReadyChanged(ready);
}

void LocalRuntime::setBootstrapError(const QString& text)
{
    m_errorAwaitsServer = false;
    if (m_bootstrapError == text)
        return;
    m_bootstrapError = text;
    logRuntimeError(text);
    emit bootstrapErrorChanged(text);
}

void LocalRuntime::logRuntimeError(const QString& text)
{
    // Once per change, whichever of the hub and the supervisor published it.
    if (text.isEmpty() || text == m_loggedRuntimeError)
        return;
    m_loggedRuntimeError = text;
    qCWarning(lcRuntime, "%s", qUtf8Printable(CredentialRedaction::removeFromUrls(text)));
}

void LocalRuntime::setNeedsOnboarding(bool needed)
{
    if (m_needsOnboarding == needed)
        return;
    m_needsOnboarding = needed;
    emit needsOnboardingChanged(needed);
}

QString LocalRuntime::unusableURLsMessage(const QList<CameraConfig>& cameras)
{
    QStringList names;
    for (const CameraConfig& camera : cameras)
        names.append(camera.name);
    return QStringLiteral("O endereço RTSP de ") + names.join(QStringLiteral(", "))
        + QStringLiteral(" contém caracteres de controle (como uma quebra de linha) e foi ignorado. Corrija-o em "
                         "Configurações → Câmeras.");
}

QString LocalRuntime::missingCredentialsMessage(const QList<CameraConfig>& cameras)
{
    QStringList names;
    for (const CameraConfig& camera : cameras)
        names.append(camera.name);
    return QStringLiteral("Senha RTSP não encontrada para ") + names.join(QStringLiteral(", "))
        + QStringLiteral(". Abra Configurações → Câmeras e salve a senha novamente.");
}

void LocalRuntime::start()
{
    QMetaObject::invokeMethod(this, &LocalRuntime::bootstrap, Qt::QueuedConnection);
}

void LocalRuntime::bootstrap()
{
    if (m_stopped)
        return;
    const RTSPCredentialStore credentials(*m_deps.secrets);
    const ContextCallback<Prepared> prepared(this, [this](Prepared result) { continueWithDocument(result); });
    const auto failed = [prepared](const QString& text, Retry retry = Retry::Never) {
        Prepared result;
        result.failure = text;
        result.retry = retry;
        prepared(result);
    };
    // First the folders and the database (which may wait for another program's lock), then, on the
    // secret store's own threads, the document and the passwords (a locked keyring may wait long).
    WorkerThreads::database().start([credentials, prepared, failed] {
        if (auto folders = OstrelPaths::ensureDirectories(); !folders)
            return failed(folders.errorText());
        // Opened once for the process: the migrations run now, later users find the queue.
        if (auto database = AppDatabase::open(); !database)
            return failed(database.errorText(), isBusyOrLocked(database.error()) ? Retry::Later : Retry::Never);
        WorkerThreads::secrets().start([credentials, prepared] { prepared(prepareDocument(credentials)); });
    });
}

LocalRuntime::Prepared LocalRuntime::prepareDocument(const RTSPCredentialStore& credentials)
{
    Prepared result;
    auto fail = [&](const QString& text, Retry retry = Retry::Never) {
        result.failure = text;
        result.retry = retry;
        return result;
    };
    // The identity of the very bytes read: a file saved after the read differs from what failed.
    auto loaded = CameraConfigStore::load(&result.documentFingerprint, &result.documentRefused);
    if (!loaded)
        return fail(loaded.errorText(), Retry::WhenDocumentChanges);
    CamerasDocument document = loaded.value();
    if (CameraConfigStore::migrateCredentials(document, credentials)) {
        if (auto saved = CameraConfigStore::save(document); !saved)
            return fail(saved.errorText());
    }
    result.document = document;
    if (auto written = Go2rtcConfigWriter::write(document.cameras, configPath(), credentials); !written)
        return fail(written.errorText());
    result.missingCredentials = Go2rtcConfigWriter::camerasMissingCredentials(document.cameras, credentials);
    result.unusableURLs = Go2rtcConfigWriter::camerasWithUnusableURLs(document.cameras, credentials);
    return result;
}

void LocalRuntime::continueWithDocument(const Prepared& prepared)
{
    if (m_stopped)
        return;
    if (prepared.document) {
        m_cameraService->setDocument(*prepared.document);
        m_cameraService->setFileState(CameraService::FileState::Taken);
        if (!std::exchange(m_hasCameraDocument, true))
            emit cameraDocumentLoaded();
    }
    if (!prepared.failure.isEmpty()) {
        if (prepared.retry == Retry::WhenDocumentChanges) {
            m_failedDocument = prepared.documentFingerprint;
            // A file refused unread is moved aside by the next save; one read but not decoded has
            // its copy already (CameraConfigStore::load), and a save replaces it.
            if (prepared.documentRefused)
                m_cameraService->setFileState(CameraService::FileState::Refused, prepared.documentFingerprint);
            else
                m_cameraService->setFileState(CameraService::FileState::Taken);
        }
        failBootstrap(prepared.failure, prepared.retry);
        return;
    }
    // Not a failure: shown while the server starts, replaced once the wait for it is over.
    if (!prepared.missingCredentials.isEmpty())
        setBootstrapError(missingCredentialsMessage(prepared.missingCredentials));
    // Unlike a missing password, this lasts: the text stays once the server answers.
    m_unusableURLsText = prepared.unusableURLs.isEmpty() ? QString() : unusableURLsMessage(prepared.unusableURLs);
    if (!m_unusableURLsText.isEmpty())
        qWarning("%s", qPrintable(m_unusableURLsText));

    m_go2rtcManager->start(QUrl::fromLocalFile(configPath()), this, [this](Outcome started) {
        if (m_stopped)
            return;
        if (!started) {
            // go2rtc missing or not starting, the port taken: all can change without us.
            failStreaming(started.errorText());
            return;
        }
        continueWhenServerStarted();
    });
}

void LocalRuntime::continueWhenServerStarted()
{
    m_go2rtcManager->waitUntilReady(ReadyTimeout, m_go2rtcClient, this, [this](bool ready) {
        if (!m_stopped)
            startMonitorsAndPurge(ready);
    });
}

void LocalRuntime::startMonitorsAndPurge(bool ready)
{
    healthMonitor()->start();
    motionMonitor()->start();
    continuousRecorder()->reconcile();
    // Clips a killed program left without a row: indexed when they play, else removed.
    clipService()->indexOrphansInBackground();

    const ContextCallback<QString> purged(this, [this, ready](QString error) {
        if (!m_stopped)
            finishBootstrap(ready, error);
    });
    WorkerThreads::database().start([purged] {
        const MediaRepository media;
        if (auto captures = media.purgeOlderThan(CapturePurgeDays); !captures)
            return purged(captures.errorText());
        if (auto recordings = media.purgeRecordingsOlderThan(RecordingRetention::retentionDays()); !recordings)
            return purged(recordings.errorText());
        purged(QString());
    });
}

void LocalRuntime::finishBootstrap(bool ready, const QString& purgeError)
{
    // The server and the monitors run by now, whatever the purge said: the runtime is up, and a
    // purge failure is only reported.
    setReady(true);
    if (!purgeError.isEmpty()) {
        setBootstrapError(purgeError);
    } else if (!ready && !m_go2rtcManager->isApiReady()) {
        // Stays only until the server answers (the keep-alive keeps asking); the API may also have
        // answered while the purge ran.
        setBootstrapError(m_go2rtcManager->lastError());
        m_errorAwaitsServer = true;
    } else {
        setBootstrapError(m_unusableURLsText);
    }
    offerOnboarding();
    observeRecordingPreference();
    emit bootstrapFinished();
}

void LocalRuntime::failStreaming(const QString& text)
{
    // The document is loaded, only the server is missing: the cameras can still be set up (the
    // first-run window opens as after a good start), and the widget must not go on showing the
    // cameras of the last run as online.
    WidgetPublisher::publishOffline(m_cameraService->document().cameras);
    setBootstrapError(text);
    offerOnboarding();
    failBootstrap(text, Retry::Later, KeepOnboarding::Yes);
}

void LocalRuntime::offerOnboarding()
{
    refreshOnboardingFlag();
    // Once per launch: a bootstrap that runs again (go2rtc installed meanwhile) does not bring
    // the window back to the front.
    if (m_needsOnboarding && m_presentOnboarding && !std::exchange(m_onboardingOffered, true))
        m_presentOnboarding();
}

void LocalRuntime::failBootstrap(const QString& text, Retry retry, KeepOnboarding keepOnboarding)
{
    // Nothing that already ran is undone; a later run of the bootstrap, or a reload, takes over.
    setBootstrapError(text);
    setReady(false);
    if (keepOnboarding == KeepOnboarding::No)
        setNeedsOnboarding(false);
    switch (retry) {
    case Retry::Never:
        break;
    case Retry::Later:
        m_retryTimer.start();
        break;
    case Retry::WhenDocumentChanges:
        // m_failedDocument is what the bootstrap read (continueWithDocument).
        watchDocument();
        // What a link points at can appear with no change in the folder watched (a synced folder
        // mounted after the login): it is looked at again from time to time as well.
        if (QFileInfo(CameraConfigStore::filePath()).isSymLink()) {
            m_documentPoll.setInterval(m_retryTimer.interval());
            m_documentPoll.start();
        }
        // A fix saved since the file was read came before the watch: compared once now.
        QMetaObject::invokeMethod(this, &LocalRuntime::documentFolderChanged, Qt::QueuedConnection);
        break;
    }
    emit bootstrapFinished();
}

void LocalRuntime::watchDocument()
{
    if (!m_documentWatcher) {
        m_documentWatcher = new QFileSystemWatcher(this);
        connect(m_documentWatcher, &QFileSystemWatcher::fileChanged, this, &LocalRuntime::documentFolderChanged);
        connect(m_documentWatcher, &QFileSystemWatcher::directoryChanged, this, &LocalRuntime::documentFolderChanged);
    }
    const QString path = CameraConfigStore::filePath();
    // The folder too: an editor or our own save replaces the file, which ends a watch on it.
    m_documentWatcher->addPath(QFileInfo(path).absolutePath());
    if (QFileInfo::exists(path))
        m_documentWatcher->addPath(path);
}

void LocalRuntime::documentFolderChanged()
{
    if (m_stopped || m_isReady || m_failedDocument.isEmpty())
        return;
    // Re-arm the file watch (a replaced file is a new one); a change elsewhere in the folder, or
    // a file rewritten with the same bytes, does not start the bootstrap again.
    watchDocument();
    if (CameraConfigStore::fingerprint() == m_failedDocument)
        return;
    m_failedDocument.clear();
    m_documentPoll.stop();
    // Called from the watcher's own signal, which it emits for each path of a batch of changes
    // (a save renames and writes several): deleted there, it would go on with freed memory.
    if (QFileSystemWatcher* watcher = std::exchange(m_documentWatcher, nullptr)) {
        watcher->disconnect(this);
        watcher->deleteLater();
    }
    bootstrap();
}

void LocalRuntime::refreshOnboardingFlag()
{
    AppSettings::Store& settings = AppSettings::shared();
    if (!m_cameraService->document().cameras.isEmpty()) {
        settings.setValue(SettingsKeys::OnboardingSkipped, false);
        setNeedsOnboarding(false);
        return;
    }
    setNeedsOnboarding(
        !settings.value(SettingsKeys::OnboardingSkipped, SettingsKeys::OnboardingSkippedDefault).toBool());
}

void LocalRuntime::requestOnboarding()
{
    AppSettings::shared().setValue(SettingsKeys::OnboardingSkipped, false);
    setNeedsOnboarding(m_cameraService->document().cameras.isEmpty());
    if (m_needsOnboarding && m_presentOnboarding)
        m_presentOnboarding();
}

void LocalRuntime::observeRecordingPreference()
{
    if (!m_deps.bus)
        return;
    disconnect(m_recordingPreferenceObserver);
    m_recordingPreferenceObserver = connect(m_deps.bus, &EventBus::posted, this, [this](const QString& name) {
        if (name == EventNames::RecordingPreferenceDidChange)
            QMetaObject::invokeMethod(this, &LocalRuntime::reconcileRecording, Qt::QueuedConnection);
    });
}

void LocalRuntime::reconcileRecording()
{
    continuousRecorder()->reconcile();
}

void LocalRuntime::stop(QObject* context, std::function<void()> done)
{
    m_stopped = true;
    m_retryTimer.stop();
    m_documentPoll.stop();
    disconnect(m_recordingPreferenceObserver);
    m_recordingPreferenceObserver = {};
    // Through the accessors: a service never used is made only to be stopped, which costs nothing.
    healthMonitor()->stop();
    motionMonitor()->stop();
    // The program ends once Ostrel's worker threads are idle: a scan of files without a row stops early.
    continuousRecorder()->endOrphanScan();
    if (!done) {
        // Nobody waits: each ffmpeg finishes its segment or clip under its guard, stored while the
        // program still runs, else indexed at the next start.
        continuousRecorder()->stop();
        clipService()->finishCaptures(nullptr, {});
        m_go2rtcManager->stop(true, context, {});
        return;
    }
    // Each ffmpeg finishes its open segment or clip and it is stored (at most a few seconds)
    // before the server ends under them.
    auto waiting = std::make_shared<int>(2);
    const auto stopServer = [this, waiting, context = QPointer<QObject>(context), done = std::move(done)] {
        if (--*waiting > 0)
            return;
        if (context)
            m_go2rtcManager->stop(true, context, done);
        else
            m_go2rtcManager->stop(true, nullptr, {});
    };
    continuousRecorder()->stop(this, stopServer);
    clipService()->finishCaptures(this, stopServer);
}

void LocalRuntime::reloadGo2rtc(QObject* context, std::function<void(Outcome)> done)
{
    const ContextCallback<Outcome> reply(context, std::move(done));
    // go2rtc.yaml carries the cameras' passwords: the secret store is read on a worker of its own,
    // one reload at a time so the files are written in the order asked for; the file is written
    // and the server started here.
    const ContextCallback<QByteArray> rendered(this, [this, reply](QByteArray bytes) {
        if (auto written = Go2rtcConfigWriter::writeRendered(bytes, configPath()); !written) {
            reply(RuntimeError::other(written.errorText()));
            return;
        }
        m_go2rtcManager->start(QUrl::fromLocalFile(configPath()), this, [this, reply](Outcome started) {
            if (!started) {
                reply(started);
                return;
            }
            // Recording follows once the server answers, or the wait for it is over.
            m_go2rtcManager->waitUntilReady(ReadyTimeout, m_go2rtcClient, this, [this](bool) { reconcileRecording(); });
            refreshOnboardingFlag();
            reply(Outcome::success());
        });
    });
    m_configRenderer.start([credentials = RTSPCredentialStore(*m_deps.secrets),
                               cameras = m_cameraService->document().cameras, rendered] {
        rendered(Go2rtcConfigWriter::render(cameras, OstrelPaths::resolveBinary(QStringLiteral("ffmpeg")), credentials));
    });
}
