#pragma once

#include <optional>

#include <QString>

// The camera last shown by the shared camera actions or opened in the live player (cleared when
// the player closes); a snapshot or clip asked for without a camera uses it. Plain storage on the
// main thread: changes are not announced.
class ActiveCameraStore
{
public:
    ActiveCameraStore() = default;
    ActiveCameraStore(const ActiveCameraStore&) = delete;
    ActiveCameraStore& operator=(const ActiveCameraStore&) = delete;

    // The application's instance, for the shell's camera actions and the live grid.
    static ActiveCameraStore& shared();

    std::optional<QString> cameraId() const { return m_cameraId; }
    void setCameraId(const std::optional<QString>& cameraId) { m_cameraId = cameraId; }

private:
    std::optional<QString> m_cameraId;
};
