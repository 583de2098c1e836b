#pragma once

#include <QString>

// Texts that reach the user (an error built from ffmpeg's output, the supervisor's last error)
// may quote a camera URL as it was used, password included.
namespace CredentialRedaction {

// `text` with the user-info ("user:password@") of every URL in it removed:
// "rtsp://admin:secret@10.0.0.5/live" becomes "rtsp://10.0.0.5/live".
QString removeFromUrls(const QString& text);

}
