#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QUrl>

#include "Common/Result.h"
#include "Config/CameraConfig.h"
#include "Config/RTSPCredentialStore.h"
#include "OnvifPTZError.h"
#include "OnvifSoapClient.h"

// Drives the pan-tilt-zoom motors of ONVIF cameras: whether a device offers PTZ at all,
// continuous moves at a speed, and stops.
//
// For each camera the PTZ service address and the first media profile's token are found once
// and kept (the session) until invalidateCache() drops them or the camera's ONVIF address or
// user name changes. Credentials are not kept: every command reads the stored password again.
//
// Commands for one camera are sent strictly one after another, each after the previous one has
// been answered, so a Stop never overtakes the move it ends. Commands are sent even when the
// object that asked has gone away; only its answer is dropped.
//
// All work runs on this object's thread as asynchronous requests; the password lookup, which
// may block on the desktop's secret store, runs on Ostrel's secret-store threads.
class OnvifPTZService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnvifPTZService)

public:
    // ONVIF speeds, sent as they are (no clamping); values that are not finite are sent as 0.
    struct Velocity
    {
        double pan = 0;
        double tilt = 0;
        double zoom = 0;
    };

    using CommandResult = Result<void, OnvifPTZError>;

    // The process-wide instance, which the application shell installs at start-up.
    static OnvifPTZService* shared();
    static void setShared(OnvifPTZService* service);

    // Commands read the camera's password through `credentials`; the secret store it is a handle
    // on must outlive this service.
    explicit OnvifPTZService(
        RTSPCredentialStore credentials, OnvifSoapClient::Options soapOptions = {}, QObject* parent = nullptr);
    ~OnvifPTZService() override;

    // Whether the device names a usable PTZ service address. Never fails: any failure is false.
    // Leaves the sessions alone.
    void probeSupportsPTZ(const QUrl& deviceServiceURL, const std::optional<QString>& username,
        const std::optional<QString>& password, QObject* context, std::function<void(bool)> done);

    // Starts a movement that lasts until a Stop; answers when the device accepted the request.
    void continuousMove(const CameraConfig& camera, const Velocity& velocity, QObject* context,
        std::function<void(CommandResult)> done);

    // Stops pan, tilt and zoom.
    void stop(const CameraConfig& camera, QObject* context, std::function<void(CommandResult)> done);

    // Drops the camera's session, so that its next command finds the PTZ address and profile
    // again with the camera's current settings. A session being found right now is not kept.
    void invalidateCache(const QString& cameraId);

    bool hasSession(const QString& cameraId) const { return m_cache.contains(cameraId); }

private:
    struct CachedSession
    {
        QUrl ptzURL;
        QString profileToken;
        // What the session was found with; a change of either makes it stale.
        std::optional<QString> onvifDeviceURL;
        std::optional<QString> username;
    };

    struct Command
    {
        CameraConfig camera;
        std::optional<Velocity> velocity; // absent: Stop
        QPointer<QObject> context;
        std::function<void(CommandResult)> done;
    };

    template <typename T> using Step = std::function<void(Result<T, OnvifPTZError>)>;

    void enqueue(Command command);
    void runNext(const QString& cameraId);
    void finishCommand(const Command& command, const CommandResult& result);
    void session(const CameraConfig& camera, Step<CachedSession> done);
    void firstProfileToken(const QUrl& deviceServiceURL, const std::optional<QString>& username,
        const std::optional<QString>& password, Step<QString> done);
    void lookupPassword(const QString& cameraId, std::function<void(std::optional<QString>)> done);

    RTSPCredentialStore m_credentials;
    OnvifSoapClient m_soap;
    QHash<QString, CachedSession> m_cache;
    QHash<QString, quint64> m_generation;
    QHash<QString, QQueue<Command>> m_queues;
    QSet<QString> m_busy;
};
