#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "Features/Live/WebRTCPage.h"

class QWebChannel;
class QWebEngineProfile;

// The web view's script-message handler: the page reaches it as `ostrel` over a QWebChannel and
// posts its outcome ("playing", "error", "talk_error") through postMessage(). Each loaded page
// reports at most one outcome, playing or failed, whichever comes first; talk errors are passed
// on every time. Before its outcome it posts "offering" when its first offer goes out. While it
// plays the page also posts "frames" with its count of decoded video frames whenever that changes.
// Lives as long as the web view.
class WebRTCPlayerCoordinator final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebRTCPlayerCoordinator)

public:
    explicit WebRTCPlayerCoordinator(QObject* parent = nullptr);

    // The page's messages: an object with a string "type" (and "message"); anything else is
    // ignored. Handled on a later turn of the event loop.
    Q_INVOKABLE void postMessage(const QVariant& body);
    // The page's script has run and its functions exist.
    Q_INVOKABLE void ready();

    // State of the page now in the web view (see WebRTCPlayerView).
    std::optional<QString> loadedCameraId;
    bool isTalking = false;
    bool didReport = false;
    bool pageReady = false;
    bool didOffer = false;

    // A new page was loaded: the outcome may be reported again and the talk state starts idle.
    void pageLoaded(const QString& cameraId);
    // The page failed: reported once per page, like every outcome.
    void fail(const QString& message);

signals:
    void playing();
    void failed(const QString& message);
    void talkError(const QString& message);
    void framesDecoded(qint64 count);
    void scriptReady();
    void offerSent();

private:
    void handle(const QString& type, const QVariant& message);
};

// The WebRTC surface of the live player: a web view that shows a small page made for one camera.
// It is built into the library the player loads on demand (see WebRTCPage); tests link it directly.
// The page opens a peer connection to the local go2rtc server, exchanges offer and answer over its
// HTTP API, plays the camera's video and audio, and can send the microphone to the camera
// (talk-back). The application drives it through window.setMuted and window.setTalking.
//
// The web engine profile is off the record (nothing is kept on disk), and the microphone is
// granted to the local API origin only. Removing the view (dismantle()) releases the microphone
// before the page is unloaded.
class WebRTCPlayerView final : public QWidget, public WebRTCPage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebRTCPlayerView)

public:
    using Coordinator = WebRTCPlayerCoordinator;

    // go2rtc's API root: the page's base URL and origin.
    static inline const QUrl BaseURL = QUrl(QStringLiteral("http://127.0.0.1:1984/"));

    WebRTCPlayerView(const QString& cameraId, bool isMuted, bool isTalking, QWidget* parent = nullptr);
    ~WebRTCPlayerView() override;

    // The page for a camera and an initial muted flag. The id is written into the script as a
    // JSON string literal with <, >, &, U+2028 and U+2029 escaped too, so no id can end the
    // string or the script.
    static QString html(const QString& cameraId, bool muted);
    // The script literal for a camera id (used by html()).
    static QString scriptStringLiteral(const QString& text);
    // Whether a page of `securityOrigin` may have `feature`: only the microphone, only for the
    // local API origin.
    static bool isPermissionAllowed(const QUrl& securityOrigin, QWebEnginePage::Feature feature);
    // Answers the page's permission requests with isPermissionAllowed().
    static void applyPermissionPolicy(QWebEnginePage* page);
    // A page on the process's off-the-record profile for live pages, with the bridge library and the
    // permission policy. The profile is made with the first page and lives while any such page does:
    // once the last one is gone (and no new one came for ProfileIdleMs) it is deleted, which ends
    // the web engine's renderer processes and gives their memory back.
    static QWebEnginePage* newPage(QObject* parent);
    static constexpr int ProfileIdleMs = 3000;
    // Whether the live profile exists now (tests).
    static bool hasProfile();

    QString cameraId() const { return m_cameraId; }
    bool isMuted() const { return m_isMuted; }
    bool isTalking() const { return m_isTalking; }

    // Each change is applied to the page as the view value changes.
    void setCameraId(const QString& cameraId) override;
    void setMuted(bool muted) override;
    void setTalking(bool talking) override;

    // Releases the microphone, drops the bridge and unloads the page; the web view is deleted
    // once the blank page is in (or after a second at most), at once when the application is
    // quitting. The widget itself stays.
    void dismantle() override;
    QWidget* widget() override { return this; }

    Coordinator* coordinator() const { return m_coordinator; }
    QWebEngineView* webView() const { return m_webView; }
    // The page's last count of decoded video frames (0 before it plays).
    qint64 lastFramesDecoded() const { return m_framesDecoded; }

signals:
    // The page has sent its first offer (once per loaded page).
    void offerSent();
    // The page started playing (reported at most once per page, like failed()).
    void playing();
    // The page failed before playing.
    void failed(const QString& message);
    // A talk-back attempt failed.
    void talkError(const QString& message);
    // The page decoded more video frames (its count so far).
    void framesDecoded(qint64 count);

private:
    void applyState();
    void load();
    void runScript(const QString& script);
    void applyReadyState();

    QString m_cameraId;
    bool m_isMuted;
    bool m_isTalking;
    QPointer<QWebEngineView> m_webView;
    QWebChannel* m_channel = nullptr;
    Coordinator* m_coordinator = nullptr;
    qint64 m_framesDecoded = 0;
};
