#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "support/TestServiceProcess.h"

// The RTSP test camera (ostrel-test-camera) as a fixture: H.264 320x240 at 10 fps on 127.0.0.1.
//
//     RtspTestCamera camera;
//     const QString url = camera.start();                      // rtsp://127.0.0.1:<port>/stream
//     const QString url = camera.start(0, "admin", "s3cret");  // Basic auth required
//
// The camera ends when the object goes away.
class RtspTestCamera
{
public:
    struct Options
    {
        quint16 port = 0; // 0 picks a free port
        QString path = QStringLiteral("/stream");
        QString user; // with a password: Basic auth is required
        QString password;
        int pattern = 0; // videotestsrc pattern; 0 is the SMPTE colour bars
        QString size = QStringLiteral("320x240");
        int fps = 25; // a key frame every second
        int bitrateKbit = 0; // 0: by picture size
        // Every frame carries the wall-clock moment it was captured (see clockOfFirstFrame).
        bool clockSei = false;
    };

    RtspTestCamera() = default;

    // Starts the camera and returns its URL without credentials; empty on failure (see errorString()).
    QString start(quint16 port = 0, const QString& user = {}, const QString& password = {});
    QString start(const Options& options);
    void stop() { m_process.stop(); }

    QString url() const { return m_url; }
    quint16 port() const { return m_port; }
    // The URL with the camera's own user and password in it (percent-encoded).
    QString credentialsURL() const { return credentialsURL(m_options.user, m_options.password); }
    // The URL with any user and password, e.g. a wrong one.
    QString credentialsURL(const QString& user, const QString& password) const;
    // Toggles between the chosen picture and a very different one for every reader at once.
    bool changePicture() const;

    bool isRunning() const { return m_process.isRunning(); }
    qint64 pid() const { return m_process.pid(); }
    QString errorString() const { return m_process.errorString(); }
    static QString binaryPath();
    // The capture moment the first frame of the MP4 file at `path` carries, when it was recorded
    // from a camera started with `clockSei`; none when the file holds no such frame.
    static std::optional<QDateTime> clockOfFirstFrame(const QString& path);
    // The same for the file's last frame.
    static std::optional<QDateTime> clockOfLastFrame(const QString& path);

private:
    TestServiceProcess m_process;
    Options m_options;
    QString m_url;
    quint16 m_port = 0;
};
