#include "LiveGridModule.h"

#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Common/EventBus.h"
#include "Features/Live/LiveGridView.h"
#include "Features/PiP/PiPManager.h"
#include "Runtime/LocalRuntime.h"
#include "Services/ActiveCameraStore.h"
#include "Services/CameraService.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/PowerAwareStreamingPolicy.h"

namespace {

// Clips its content to a rectangle with corners of radius 16.
class RoundedClip final : public QWidget
{
public:
    explicit RoundedClip(QWidget* parent)
        : QWidget(parent)
    { }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 16, 16);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
};

}

LiveGridModule::LiveGridModule(
    QPointer<LocalRuntime> runtime, QPointer<EventBus> bus, QPointer<PowerAwareStreamingPolicy> power)
    : m_runtime(std::move(runtime))
    , m_bus(std::move(bus))
    , m_power(std::move(power))
{ }

QWidget* LiveGridModule::makeView(QWidget* parent) const
{
    auto* clip = new RoundedClip(parent);
    clip->setObjectName(Id);
    auto* layout = new QVBoxLayout(clip);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_runtime) {
        LiveGridView::Environment environment { m_bus, m_power, &FrameFetchCoordinator::shared(),
            &ActiveCameraStore::shared() };
        auto* grid = new LiveGridView(m_runtime, m_runtime->cameraService(), environment, clip);
        // "Fixar (PiP)" on a tile and the player's pin open the camera's floating window.
        if (PiPManager::shared())
            grid->setPinHandler([](const CameraConfig& camera) {
                if (PiPManager* pip = PiPManager::shared())
                    pip->present(camera);
            });
        layout->addWidget(grid);
    }
    return clip;
}
