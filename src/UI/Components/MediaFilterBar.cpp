#include "MediaFilterBar.h"

#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

MediaFilterBar::MediaFilterBar(QWidget* parent)
    : QWidget(parent)
    , m_camera(new QComboBox(this))
    , m_date(new QDateEdit(QDate::currentDate(), this))
    , m_refresh(new QPushButton(QStringLiteral("Atualizar"), this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("Câmera"), this);
    label->setBuddy(m_camera);
    layout->addWidget(label);
    m_camera->setMaximumWidth(220 - label->sizeHint().width());
    m_camera->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_camera->setMinimumContentsLength(12);
    layout->addWidget(m_camera);
    // The day picker's label is for assistive technology only.
    m_date->setAccessibleName(QStringLiteral("Data"));
    m_date->setCalendarPopup(true);
    m_date->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    layout->addWidget(m_date);
    layout->addWidget(m_refresh);
    layout->addStretch(1);

    fillChoices();
    connect(m_camera, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_filling || index < 0)
            return;
        const QString id = m_camera->itemData(index).toString();
        if (id == m_selectedCameraId)
            return;
        m_selectedCameraId = id;
        emit selectedCameraChanged(id);
    });
    connect(m_date, &QDateEdit::dateChanged, this, &MediaFilterBar::selectedDateChanged);
    connect(m_refresh, &QPushButton::clicked, this, &MediaFilterBar::refreshRequested);
}

void MediaFilterBar::setCameras(const QList<CameraConfig>& cameras)
{
    m_cameras = cameras;
    fillChoices();
}

void MediaFilterBar::setSelectedCameraId(const QString& cameraId)
{
    m_selectedCameraId = cameraId;
    fillChoices();
}

QDate MediaFilterBar::selectedDate() const
{
    return m_date->date();
}

void MediaFilterBar::setSelectedDate(const QDate& date)
{
    const QSignalBlocker blocker(m_date);
    m_date->setDate(date);
}

void MediaFilterBar::fillChoices()
{
    m_filling = true;
    m_camera->clear();
    // Names are shown as plain text: a combo box never reads rich text.
    m_camera->addItem(QStringLiteral("Todas"), QString());
    bool found = m_selectedCameraId.isEmpty();
    for (const CameraConfig& camera : std::as_const(m_cameras)) {
        m_camera->addItem(camera.name, camera.id);
        found = found || camera.id == m_selectedCameraId;
    }
    if (!found)
        m_camera->addItem(m_selectedCameraId, m_selectedCameraId);
    m_camera->setCurrentIndex(m_camera->findData(m_selectedCameraId));
    m_filling = false;
}
