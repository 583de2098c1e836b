#include "LiveGridModule.h"

#include <QLabel>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Core/NotchPalette.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"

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

// Stands in for the grid screen until it is part of the program: the cameras' names.
QWidget* makeGridView(LocalRuntime* runtime, QWidget* parent)
{
    auto* view = new QWidget(parent);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(12, 12, 12, 12);
    QStringList names;
    if (runtime) {
        for (const CameraConfig& camera : runtime->cameraService()->document().cameras)
            names.append(camera.name);
    }
    auto* label
        = new QLabel(names.isEmpty() ? QStringLiteral("Nenhuma câmera") : names.join(QStringLiteral("\n")), view);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, NotchPalette::secondaryText());
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return view;
}

}

LiveGridModule::LiveGridModule(QPointer<LocalRuntime> runtime)
    : m_runtime(std::move(runtime))
{ }

QWidget* LiveGridModule::makeView(QWidget* parent) const
{
    auto* clip = new RoundedClip(parent);
    clip->setObjectName(Id);
    auto* layout = new QVBoxLayout(clip);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeGridView(m_runtime, clip));
    return clip;
}
