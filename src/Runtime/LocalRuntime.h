#pragma once

#include <functional>
#include <memory>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QDateTime>
#include <QHash>
#include <QThreadPool>
#include <QTimer>

#include "Common/Result.h"
#include "Config/CamerasDocument.h"
#include "Runtime/RuntimeError.h"
#include "Services/Go2rtcClient.h"

class AppNotification;
class QFileSystemWatcher;
class CameraService;
class ClipService;
class ContinuousRecorder;
class EventBus;
class FrameFetchCoordinator;
class Go2rtcProcessManager;
class HealthMonitor;
class MotionMonitor;
class PowerAwareStreamingPolicy;
class RTSPCredentialStore;
class SecretStore;
class SnapshotService;

// The runtime hub: the one object through which the application reaches the camera document, the
// streaming server and the media services. It owns the camera service, the go2rtc supervisor and
// client, and creates on first use the health monitor, the motion monitor, the snapshot and clip
// services and the continuous recorder, handing each the same client.
//
// start() boots the system in a fixed order (see README.md); stop() ends the monitors, the
// recording loops and the server; reloadGo2rtc() rewrites go2rtc.yaml and restarts the server
// after camera changes. Three facts are published for the views: whether the bootstrap ran to its
// end (isReady), the start-up or streaming error text (bootstrapError, empty when none) and
// whether the first-run onboarding is needed (needsOnboarding).
//
// Lives on the main thread. The bootstrap's file, database and secret-store work runs on
// Ostrel's database threads and its steps continue on the main thread, as does reloadGo2rtc()'s reading of the
// passwords go2rtc.yaml is written with; nothing here blocks the event loop for long.
class LocalRuntime final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalRuntime)
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString bootstrapError READ bootstrapError NOTIFY bootstrapErrorChanged)
    Q_PROPERTY(bool needsOnboarding READ needsOnboarding WRITE setNeedsOnboarding NOTIFY needsOnboardingChanged)

public:
    // Seconds the bootstrap and a reload wait for go2rtc's API.
    static constexpr double ReadyTimeout = 5.0;
    // Snapshots and clips older than this are purged at the end of the bootstrap.
    static constexpr int CapturePurgeDays = 30;
    // A bootstrap that failed for a cause that can go away by itself (database locked or busy,
    // go2rtc missing or not starting, port 1984 taken) runs again after this long.
    static constexpr int BootstrapRetryMs = 30000;
    // A camera's recording failure is notified once per episode: at once for a full disk, for
    // anything else once it has lasted this long without a segment stored.
    static constexpr int RecordingAlertDelayMs = 120000;

    struct Dependencies
    {
        // Camera passwords; required.
        SecretStore* secrets = nullptr;
        // Where the recording-preference change arrives, and the motion monitor's panel alerts go.
        EventBus* bus = nullptr;
        // User notifications of the monitors; without one nothing is notified.
        AppNotification* notifications = nullptr;
        PowerAwareStreamingPolicy* power = nullptr;
        FrameFetchCoordinator* coordinator = nullptr;
    };

    using Outcome = Result<void, RuntimeError>;

    explicit LocalRuntime(Dependencies dependencies, QObject* parent = nullptr);
    ~LocalRuntime() override;

    // The application's hub, for the shell's views and actions; set once by the application entry.
    static LocalRuntime* shared();
    static void setShared(LocalRuntime* runtime);

    CameraService* cameraService() const { return m_cameraService; }
    Go2rtcProcessManager* go2rtcManager() const { return m_go2rtcManager; }
    const Go2rtcClient& go2rtcClient() const { return m_go2rtcClient; }

    // Created on first use, then the same service for the hub's life. Building never fails, also
    // while the database cannot be opened: each use of the media library then reports it.
    HealthMonitor* healthMonitor();
    MotionMonitor* motionMonitor();
    SnapshotService* snapshotService();
    ClipService* clipService();
    ContinuousRecorder* continuousRecorder();

    bool isReady() const { return m_isReady; }
    // Whether the streaming server counts as online, as the tray line and the strip's dot show it
    // (the grid's header follows the same rule, LiveGridViewModel::serverVerdict): the health
    // monitor's verdict once it has checked, before that whether the supervisor's server has
    // answered. It may change on HealthMonitor::cameraStatusesChanged and on
    // Go2rtcProcessManager::isApiReadyChanged.
    bool streamingOnline();
    // Whether cameras.json has been read (by a bootstrap, also one that failed later on): until
    // then the camera service's document is only the empty default, not the user's cameras.
    bool hasCameraDocument() const { return m_hasCameraDocument; }
    QString bootstrapError() const { return m_bootstrapError; }
    bool needsOnboarding() const { return m_needsOnboarding; }
    // The onboarding window sets it to false when it closes.
    void setNeedsOnboarding(bool needed);

    // What shows the first-run window when onboarding is needed (the application sets it; the
    // window itself belongs to the settings views). Called at the end of a bootstrap that found
    // onboarding needed and by requestOnboarding().
    void setOnboardingPresenter(std::function<void()> presentIfNeeded)
    {
        m_presentOnboarding = std::move(presentIfNeeded);
    }

    // Schedules the bootstrap and returns at once. Called once, at launch. A failed bootstrap
    // runs again later when its cause can go away (every BootstrapRetryMs), or, when cameras.json
    // could not be loaded, once that file changes (a link to it is also looked at every
    // BootstrapRetryMs: what it points at may appear without a change in the folder).
    void start();

    // Tests only: the pause before a failed bootstrap runs again (and between looks at a link).
    void setBootstrapRetryInterval(int milliseconds) { m_retryTimer.setInterval(milliseconds); }
    // Tests only: how long a recording failure other than a full disk lasts before it is notified.
    void setRecordingAlertDelay(int milliseconds) { m_recordingAlertDelayMs = milliseconds; }

    // Ends the monitors, the recording loops and the server. `done` runs on `context`'s thread once
    // go2rtc has exited (at most the supervisor's termination grace later).
    void stop(QObject* context = nullptr, std::function<void()> done = {});

    // Rewrites go2rtc.yaml from the current document and restarts the server; once it answers (or
    // the wait ends), recording is reconciled. `done` gets the outcome of the rewrite and the
    // launch: on failure the server stays stopped. Changes neither isReady nor bootstrapError.
    void reloadGo2rtc(QObject* context, std::function<void(Outcome outcome)> done);

    // Clears the skipped flag and, when there is no camera, shows the first-run window.
    void requestOnboarding();

    // "Senha RTSP não encontrada para A, B. Abra Configurações → Câmeras e salve a senha novamente."
    static QString missingCredentialsMessage(const QList<CameraConfig>& cameras);
    // "O endereço RTSP de A, B contém caracteres de controle (como uma quebra de linha) e foi
    // ignorado. Corrija-o em Configurações → Câmeras." Such cameras are left out of go2rtc.yaml;
    // the text is the bootstrap error of a server that answered.
    static QString unusableURLsMessage(const QList<CameraConfig>& cameras);

signals:
    void isReadyChanged(bool isReady);
    void bootstrapErrorChanged(const QString& bootstrapError);
    void needsOnboardingChanged(bool needsOnboarding);
    // The bootstrap has ended, ready or failed.
    void bootstrapFinished();
    // cameras.json has been read for the first time.
    void cameraDocumentLoaded();

private:
    struct Prepared;
    enum class Retry { Never, Later, WhenDocumentChanges };

    void setReady(bool ready);
    void setBootstrapError(const QString& text);

    void bootstrap();
    // Reads cameras.json, moves passwords it still holds into the secret store and writes
    // go2rtc.yaml: blocking, on the secret store's threads.
    static Prepared prepareDocument(const RTSPCredentialStore& credentials);
    void continueWithDocument(const Prepared& prepared);
    void continueWhenServerStarted();
    void startMonitorsAndPurge(bool ready);
    void finishBootstrap(bool ready, const QString& purgeError);
    enum class KeepOnboarding { No, Yes };
    void failBootstrap(const QString& text, Retry retry = Retry::Never, KeepOnboarding keep = KeepOnboarding::No);
    void failStreaming(const QString& text);
    void offerOnboarding();
    void watchDocument();
    void documentFolderChanged();
    void logRuntimeError(const QString& text);

    void refreshOnboardingFlag();
    void observeRecordingPreference();
    void reconcileRecording();
    void followRecordingErrors();
    void notifyRecordingError(const QString& cameraId, quint64 serial);

    QList<CameraConfig> runtimeCameras() const;

    Dependencies m_deps;
    CameraService* m_cameraService = nullptr;
    Go2rtcProcessManager* m_go2rtcManager = nullptr;
    Go2rtcClient m_go2rtcClient;
    HealthMonitor* m_healthMonitor = nullptr;
    MotionMonitor* m_motionMonitor = nullptr;
    SnapshotService* m_snapshotService = nullptr;
    ClipService* m_clipService = nullptr;
    ContinuousRecorder* m_continuousRecorder = nullptr;

    // Set by stop(): a bootstrap still under way ends where it is.
    bool m_stopped = false;
    bool m_isReady = false;
    bool m_hasCameraDocument = false;
    QString m_bootstrapError;
    // bootstrapError is the server's text from a start-up wait that timed out: it goes once the
    // API answers.
    bool m_errorAwaitsServer = false;
    bool m_needsOnboarding = false;
    // The first-run window was shown by a bootstrap of this launch.
    bool m_onboardingOffered = false;
    QString m_unusableURLsText;
    QMetaObject::Connection m_recordingPreferenceObserver;
    std::function<void()> m_presentOnboarding;

    QTimer m_retryTimer;
    // While a cameras.json that is a link fails to load: looks at it again every retry interval.
    QTimer m_documentPoll;
    // Follows cameras.json (and its folder, since saves replace the file) after it failed to load.
    QFileSystemWatcher* m_documentWatcher = nullptr;
    // What cameras.json held when it failed to load; the bootstrap runs again once it differs.
    QByteArray m_failedDocument;
    QString m_loggedRuntimeError;
    // Renders go2rtc.yaml for reloadGo2rtc(), one at a time.
    QThreadPool m_configRenderer;

    // Cameras whose recording is failing, each with its episode and whether it was notified.
    struct RecordingEpisode
    {
        quint64 serial = 0;
        bool notified = false;
    };
    QHash<QString, RecordingEpisode> m_recordingEpisodes;
    quint64 m_recordingEpisodeSerial = 0;
    int m_recordingAlertDelayMs = RecordingAlertDelayMs;
};
