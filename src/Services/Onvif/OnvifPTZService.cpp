#include "OnvifPTZService.h"

#include <QPointer>
#include <QSet>

#include "Common/WorkerThreads.h"
#include "OnvifAsync.h"
#include "OnvifRequests.h"

namespace {
QPointer<OnvifPTZService> sharedInstance;
}

OnvifPTZService* OnvifPTZService::shared()
{
    return sharedInstance;
}

void OnvifPTZService::setShared(OnvifPTZService* service)
{
    sharedInstance = service;
}

OnvifPTZService::OnvifPTZService(RTSPCredentialStore credentials, OnvifSoapClient::Options soapOptions, QObject* parent)
    : QObject(parent)
    , m_credentials(credentials)
    , m_soap(std::move(soapOptions))
{ }

OnvifPTZService::~OnvifPTZService() = default;

void OnvifPTZService::probeSupportsPTZ(const QUrl& deviceServiceURL, const std::optional<QString>& username,
    const std::optional<QString>& password, QObject* context, std::function<void(bool)> done)
{
    const QPointer<QObject> caller(context);
    m_soap.post(deviceServiceURL, OnvifRequests::getCapabilitiesAction(),
        OnvifRequests::getCapabilitiesBody(QStringLiteral("PTZ")), username, password, this,
        [caller, done = std::move(done)](OnvifSoapResult answer) {
            const bool supported = answer.ok() && OnvifRequests::ptzAddress(answer.value()).has_value();
            onvifDeliver(caller, [done, supported] { done(supported); });
        });
}

void OnvifPTZService::continuousMove(
    const CameraConfig& camera, const Velocity& velocity, QObject* context, std::function<void(CommandResult)> done)
{
    enqueue(Command { camera, velocity, context, std::move(done) });
}

void OnvifPTZService::stop(const CameraConfig& camera, QObject* context, std::function<void(CommandResult)> done)
{
    enqueue(Command { camera, std::nullopt, context, std::move(done) });
}

void OnvifPTZService::invalidateCache(const QString& cameraId)
{
    m_cache.remove(cameraId);
    ++m_generation[cameraId];
}

void OnvifPTZService::enqueue(Command command)
{
    const QString id = command.camera.id;
    m_queues[id].enqueue(std::move(command));
    if (!m_busy.contains(id))
        runNext(id);
}

void OnvifPTZService::runNext(const QString& cameraId)
{
    QQueue<Command>& queue = m_queues[cameraId];
    if (queue.isEmpty()) {
        m_busy.remove(cameraId);
        m_queues.remove(cameraId);
        return;
    }
    m_busy.insert(cameraId);
    const Command command = queue.dequeue();

    session(command.camera, [this, command](Result<CachedSession, OnvifPTZError> found) {
        if (!found.ok()) {
            finishCommand(command, found.error());
            return;
        }
        const CachedSession session = found.value();
        // Credentials are read afresh for every command.
        lookupPassword(command.camera.id, [this, command, session](std::optional<QString> password) {
            const bool isMove = command.velocity.has_value();
            const QString body = isMove ? OnvifRequests::continuousMoveBody(session.profileToken, command.velocity->pan,
                                     command.velocity->tilt, command.velocity->zoom)
                                        : OnvifRequests::stopBody(session.profileToken);
            const QString action = isMove ? OnvifRequests::continuousMoveAction() : OnvifRequests::stopAction();
            m_soap.post(session.ptzURL, action, body, command.camera.username, password, this,
                [this, command](OnvifSoapResult answer) {
                    if (!answer.ok()) {
                        finishCommand(command, OnvifPTZError::fromSoap(answer.error()));
                        return;
                    }
                    // Some devices refuse a command (a profile without PTZ, a speed out of
                    // range) with a SOAP Fault under status 200: that is no success.
                    if (const auto fault = OnvifRequests::soapFault(answer.value()))
                        finishCommand(command, OnvifPTZError::fault(fault->reason));
                    else
                        finishCommand(command, CommandResult::success());
                });
        });
    });
}

void OnvifPTZService::finishCommand(const Command& command, const CommandResult& result)
{
    onvifDeliver(command.context, [done = command.done, result] { done(result); });
    runNext(command.camera.id);
}

void OnvifPTZService::session(const CameraConfig& camera, Step<CachedSession> done)
{
    const auto cached = m_cache.constFind(camera.id);
    if (cached != m_cache.constEnd()) {
        if (cached->onvifDeviceURL == camera.onvifDeviceURL && cached->username == camera.username) {
            done(*cached);
            return;
        }
        // The camera now points elsewhere or logs in as someone else.
        m_cache.remove(camera.id);
    }

    const auto deviceURL
        = camera.onvifDeviceURL ? OnvifRequests::parseServiceURL(*camera.onvifDeviceURL) : std::nullopt;
    if (!deviceURL) {
        done(OnvifPTZError::missingDeviceURL());
        return;
    }

    const quint64 generation = m_generation.value(camera.id);
    lookupPassword(camera.id, [this, camera, url = *deviceURL, generation, done](std::optional<QString> password) {
        m_soap.post(url, OnvifRequests::getCapabilitiesAction(),
            OnvifRequests::getCapabilitiesBody(QStringLiteral("PTZ")), camera.username, password, this,
            [this, camera, url, password, generation, done](OnvifSoapResult answer) {
                if (!answer.ok()) {
                    done(OnvifPTZError::fromSoap(answer.error()));
                    return;
                }
                const auto ptzURL = OnvifRequests::ptzAddress(answer.value());
                if (!ptzURL) {
                    done(OnvifPTZError::noPTZService());
                    return;
                }
                firstProfileToken(url, camera.username, password,
                    [this, camera, ptzURL, generation, done](Result<QString, OnvifPTZError> token) {
                        if (!token.ok()) {
                            done(token.error());
                            return;
                        }
                        const CachedSession found { *ptzURL, token.value(), camera.onvifDeviceURL, camera.username };
                        // Dropped meanwhile: use it this once, keep nothing.
                        if (m_generation.value(camera.id) == generation)
                            m_cache.insert(camera.id, found);
                        done(found);
                    });
            });
    });
}

void OnvifPTZService::firstProfileToken(const QUrl& deviceServiceURL, const std::optional<QString>& username,
    const std::optional<QString>& password, Step<QString> done)
{
    m_soap.post(deviceServiceURL, OnvifRequests::getCapabilitiesAction(),
        OnvifRequests::getCapabilitiesBody(QStringLiteral("Media")), username, password, this,
        [this, deviceServiceURL, username, password, done](OnvifSoapResult answer) {
            if (!answer.ok()) {
                done(OnvifPTZError::fromSoap(answer.error()));
                return;
            }
            auto mediaURL = OnvifRequests::mediaAddress(answer.value());
            if (!mediaURL)
                mediaURL = OnvifRequests::fallbackMediaURL(deviceServiceURL);
            if (!mediaURL) {
                done(OnvifPTZError::noProfile());
                return;
            }
            m_soap.post(*mediaURL, OnvifRequests::getProfilesAction(), OnvifRequests::getProfilesBody(), username,
                password, this, [done](OnvifSoapResult profiles) {
                    if (!profiles.ok()) {
                        done(OnvifPTZError::fromSoap(profiles.error()));
                        return;
                    }
                    if (auto token = OnvifRequests::firstProfileToken(profiles.value()))
                        done(*token);
                    else
                        done(OnvifPTZError::noProfile());
                });
        });
}

void OnvifPTZService::lookupPassword(const QString& cameraId, std::function<void(std::optional<QString>)> done)
{
    const QPointer<OnvifPTZService> self(this);
    const RTSPCredentialStore credentials = m_credentials;
    // The secret store may block for a moment: never on this object's thread.
    WorkerThreads::secrets().start([self, credentials, cameraId, done = std::move(done)] {
        std::optional<QString> password = credentials.get(cameraId);
        QMetaObject::invokeMethod(
            self.data(),
            [self, done, password] {
                if (self)
                    done(password);
            },
            Qt::QueuedConnection);
    });
}
