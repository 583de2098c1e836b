/*
 * Lets the user change a copy of one privacy schedule and hands the result to a callback. The
 * constructor does the wiring: each control gets its stored value first and is connected
 * afterwards, and from then on writes its change straight into `m_schedule`. Changes that can
 * affect saving go on to `updateSave`, which sets the button and the missing-cameras message from
 * `canSave` and `waitsForCameras`. `fitHeight` follows when rows appear or vanish, and needs the
 * scroll area to exist.
 */
#include "PrivacyScheduleEditorSheet.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "UI/Components/DialogWindow.h"
#include "UI/Components/FormStyle.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

namespace {

// Must run from 1 upwards without gaps: the toggles are appended in this order and `weekdayToggle`
// looks one up at the number minus one, so 3 ("Ter") is found at index 2.
const QList<std::pair<int, QString>> WeekdayLabels { { 1, QStringLiteral("Dom") }, { 2, QStringLiteral("Seg") },
    { 3, QStringLiteral("Ter") }, { 4, QStringLiteral("Qua") }, { 5, QStringLiteral("Qui") },
    { 6, QStringLiteral("Sex") }, { 7, QStringLiteral("Sáb") } };

}

// Clamping before the split means `QTime` gets a valid hour and minute: 1320 gives 22:00, -5 gives
// 00:00, and 1500 becomes 1440, then 0.
QTime PrivacyScheduleEditorSheet::timeFromMinute(qint64 minute)
{
    // One clock with the summary: 1440 (the end of the day) reads 00:00.
    const int clamped = int(std::clamp<qint64>(minute, 0, 1440)) % 1440;
    return QTime(clamped / 60, clamped % 60);
}

PrivacyScheduleEditorSheet::PrivacyScheduleEditorSheet(const PrivacySchedule& schedule,
    const QList<CameraConfig>& cameras, std::function<void(const PrivacySchedule&)> onSave, QWidget* parent)
    : QDialog(parent, DialogWindow::Flags)
    , m_schedule(schedule)
    , m_onSave(std::move(onSave))
    , m_name(new QLineEdit(schedule.name, this))
    , m_start(new QTimeEdit(timeFromMinute(schedule.startMinute), this))
    , m_end(new QTimeEdit(timeFromMinute(schedule.endMinute), this))
    , m_pause(new QCheckBox(QStringLiteral("Pausar câmeras"), this))
    , m_cameraList(new QWidget(this))
    , m_save(new QPushButton(QStringLiteral("Salvar"), this))
{
    // Ids of cameras that no longer exist have no toggle and are dropped, but a list is never
    // emptied that way: empty means every camera. When none of the chosen cameras is left, the
    // ids are kept aside and "Salvar" waits, while cameras are paused, for a new choice.
    QStringList known;
    for (const CameraConfig& camera : cameras)
        known.append(camera.id);
    // With stored ids {a, b} and only a still known, a is kept and b dropped; with {b} alone,
    // nothing is kept and b goes to `m_goneCameraIds`. A list stored empty sets nothing aside and
    // goes on meaning every camera.
    QStringList kept = m_schedule.cameraIds;
    kept.removeIf([&known](const QString& id) { return !known.contains(id); });
    if (kept.isEmpty() && !m_schedule.cameraIds.isEmpty())
        m_goneCameraIds = m_schedule.cameraIds;
    m_schedule.cameraIds = kept;

    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Agenda de privacidade"));
    setFixedWidth(FixedSize.width());

    QVBoxLayout* layout = FormStyle::column(this);
    layout->addWidget(FormStyle::title(QStringLiteral("Agenda de privacidade"), this));

    auto* formPage = new QWidget;
    QFormLayout* form = FormStyle::fields(formPage);
    form->addRow(QStringLiteral("Nome"), m_name);
    auto* enabled = new QCheckBox(QStringLiteral("Ativa"), this);
    enabled->setChecked(schedule.enabled);
    form->addRow(QString(), enabled);
    m_start->setDisplayFormat(QStringLiteral("HH:mm"));
    m_end->setDisplayFormat(QStringLiteral("HH:mm"));
    form->addRow(QStringLiteral("Início"), m_start);
    form->addRow(QStringLiteral("Fim"), m_end);

    auto* days = new QWidget(formPage);
    auto* dayRow = new QHBoxLayout(days);
    dayRow->setContentsMargins(0, 0, 0, 0);
    dayRow->setSpacing(4);
    for (const auto& [number, label] : WeekdayLabels) {
        auto* toggle = new QCheckBox(label, days);
        // Set before the connection is made: the handler would otherwise run now and reach
        // `updateSave` while the message label is still null.
        toggle->setChecked(schedule.weekdays.contains(number));
        dayRow->addWidget(toggle);
        m_weekdays.append(toggle);
        connect(toggle, &QCheckBox::toggled, this, [this, number = number](bool on) {
            if (on) {
                if (!m_schedule.weekdays.contains(number)) {
                    m_schedule.weekdays.append(number);
                    // Keeps the days ascending however they are clicked: adding 4 to {2, 6} gives
                    // {2, 4, 6}.
                    std::sort(m_schedule.weekdays.begin(), m_schedule.weekdays.end());
                }
            } else {
                m_schedule.weekdays.removeAll(number);
            }
            updateSave();
        });
    }
    dayRow->addStretch(1);
    form->addRow(QStringLiteral("Dias"), days);

    auto* mute = new QCheckBox(QStringLiteral("Silenciar alertas"), this);
    mute->setChecked(schedule.muteAlerts);
    form->addRow(QString(), mute);
    m_pause->setChecked(schedule.disableCameras);
    form->addRow(QString(), m_pause);

    auto* cameraLayout = new QVBoxLayout(m_cameraList);
    cameraLayout->setContentsMargins(0, 0, 0, 0);
    cameraLayout->addWidget(SettingsForm::secondaryText(QStringLiteral("Câmeras (vazio = todas)"), m_cameraList, true));
    m_camerasGone = SettingsForm::errorText(m_cameraList);
    m_camerasGone->setObjectName(QStringLiteral("camerasGone"));
    m_camerasGone->setWordWrap(true);
    m_camerasGone->setText(CamerasGoneText);
    cameraLayout->addWidget(m_camerasGone);
    for (const CameraConfig& camera : cameras) {
        // A check box label is plain text: a camera name is never read as markup.
        auto* toggle = new QCheckBox(camera.name, m_cameraList);
        toggle->setChecked(m_schedule.cameraIds.contains(camera.id));
        cameraLayout->addWidget(toggle);
        m_cameraToggles.append({ camera.id, toggle });
        connect(toggle, &QCheckBox::toggled, this, [this, id = camera.id](bool on) {
            if (on) {
                if (!m_schedule.cameraIds.contains(id))
                    m_schedule.cameraIds.append(id);
            } else {
                m_schedule.cameraIds.removeAll(id);
            }
            updateSave();
        });
    }
    form->addRow(QString(), m_cameraList);
    m_cameraList->setVisible(schedule.disableCameras);

    m_scroll = new QScrollArea(this);
    QScrollArea* scroll = m_scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(formPage);
    layout->addWidget(scroll, 1);

    QDialogButtonBox* buttons = FormStyle::buttons(this);
    auto* cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    // Otherwise Qt would make "Cancelar" the default button while it has the focus, and Enter
    // would drop the edits.
    cancel->setAutoDefault(false);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    m_save->setDefault(true);
    buttons->addButton(m_save, QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);

    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_schedule.name = text;
        updateSave();
    });
    connect(enabled, &QCheckBox::toggled, this, [this](bool on) { m_schedule.enabled = on; });
    // Written only when the picker's time changes, so a stored end of 1440, shown as 00:00, stays
    // 1440 if left alone. Choosing 22:30 stores 22 × 60 + 30 = 1350. Start and end aren't
    // compared: an end below the start is accepted.
    connect(m_start, &QTimeEdit::timeChanged, this,
        [this](const QTime& time) { m_schedule.startMinute = time.hour() * 60 + time.minute(); });
    connect(m_end, &QTimeEdit::timeChanged, this,
        [this](const QTime& time) { m_schedule.endMinute = time.hour() * 60 + time.minute(); });
    connect(mute, &QCheckBox::toggled, this, [this](bool on) { m_schedule.muteAlerts = on; });
    connect(m_pause, &QCheckBox::toggled, this, [this](bool on) {
        // `waitsForCameras` reads this field, so it must be set before `updateSave`. The separate
        // `fitHeight` is needed because `updateSave` refits only when the message changes, whereas
        // here the whole list comes or goes.
        m_schedule.disableCameras = on;
        m_cameraList->setVisible(on);
        updateSave();
        fitHeight();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (!canSave())
            return;
        // Handed over as edited (the name untrimmed); the caller reports a failed save. With
        // the pause off, a choice of cameras that are all gone is stored as it was.
        PrivacySchedule edited = m_schedule;
        // If nothing was set aside, the list stays empty and means every camera. Otherwise
        // `canSave` let the empty choice through only because the pause is off, and the old ids go
        // back so that it doesn't turn into "every camera".
        if (edited.cameraIds.isEmpty())
            edited.cameraIds = m_goneCameraIds;
        if (m_onSave)
            m_onSave(edited);
        accept();
    });
    updateSave();
    fitHeight();
}

void PrivacyScheduleEditorSheet::fitHeight()
{
    // As tall as the content, up to the fixed height; past it the fields scroll. No empty band.
    QWidget* page = m_scroll->widget();
    page->adjustSize();
    // Taking the scroll area's hint out of the layout's leaves the height of what surrounds the
    // fields. If that is 120, a page of 300 gives 420, and one of 500 gives 620, cut to 520.
    const int chrome = layout()->sizeHint().height() - m_scroll->sizeHint().height();
    setFixedHeight(std::min(FixedSize.height(), chrome + page->sizeHint().height()));
}

QCheckBox* PrivacyScheduleEditorSheet::cameraToggle(const QString& cameraId) const
{
    for (const auto& [id, toggle] : m_cameraToggles) {
        if (id == cameraId)
            return toggle;
    }
    return nullptr;
}

bool PrivacyScheduleEditorSheet::waitsForCameras() const
{
    // A list that was empty when the sheet opened leaves `m_goneCameraIds` empty, so pausing every
    // camera on purpose never waits. Ticking one camera ends the wait; unticking it brings the
    // wait back.
    return !m_goneCameraIds.isEmpty() && m_schedule.disableCameras && m_schedule.cameraIds.isEmpty();
}

bool PrivacyScheduleEditorSheet::canSave() const
{
    // The name is trimmed just for this test; the stored one keeps its spaces.
    return !m_schedule.name.trimmed().isEmpty() && !m_schedule.weekdays.isEmpty() && !waitsForCameras();
}

void PrivacyScheduleEditorSheet::updateSave()
{
    const bool gone = waitsForCameras();
    // Must be read before the label is changed. `isVisibleTo` ignores whether the list or the
    // sheet is on screen; `isVisible` would read false while the sheet is still being built.
    const bool changed = gone != m_camerasGone->isVisibleTo(m_cameraList);
    m_camerasGone->setVisible(gone);
    m_save->setEnabled(canSave());
    if (changed && m_scroll)
        fitHeight();
}
