/*
 * Shows the privacy schedules as rows, along with the current Focus state, and passes changes on
 * to the camera service. A row's switch, its delete button and the editor sheet hand over a
 * schedule or its id, and `rebuild` draws the rows afresh from the service's document when it
 * reports a change or the page is shown. Failures come back through callbacks to one error line.
 * Without a service the list is empty and changes are dropped.
 */
#include "PrivacySettingsView.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUuid>
#include <QVBoxLayout>

#include "Config/FocusFilterState.h"
#include "Features/Settings/PrivacyScheduleEditorSheet.h"
#include "Services/CameraService.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"
#include "UI/SymbolIcons.h"

namespace {

// Must agree with the editor's `timeFromMinute`: 420 reads 07:00, and 1440 is hour 24, which the
// modulo turns into 00:00.
QString clock(qint64 minute)
{
    const qint64 clamped = std::clamp<qint64>(minute, 0, 1440);
    return QString::asprintf("%02d:%02d", int((clamped / 60) % 24), int(clamped % 60));
}

}

PrivacySettingsView::PrivacySettingsView(CameraService* cameraService, QWidget* parent)
    : QWidget(parent)
    , m_cameraService(cameraService)
{
    QVBoxLayout* page = SettingsForm::scrollingPage(this);
    QWidget* pageWidget = page->parentWidget();

    auto* schedules = SettingsForm::sectionColumn(page, QStringLiteral("Agendas"),
        QStringLiteral("Durante a janela ativa, o Ostrel pode silenciar notificações e/ou pausar streams sem alterar "
                       "a configuração das câmeras."));
    // Holds just the rows or the empty text, so that `rebuild` can clear it without touching the
    // button below. It must be in the page's layout before `rebuild` runs, which takes the parent
    // of new rows from it.
    m_rows = new QVBoxLayout;
    schedules->addLayout(m_rows);
    auto* add = new QPushButton(QStringLiteral("Adicionar agenda…"), pageWidget);
    schedules->addWidget(add, 0, Qt::AlignLeft);
    connect(add, &QPushButton::clicked, this, &PrivacySettingsView::addSchedule);

    auto* focus = SettingsForm::sectionColumn(page, QStringLiteral("Focus"),
        QStringLiteral("Configure o filtro Ostrel pelo barramento de sessão: o método SetFocusFilter(silenciar "
                       "alertas, pausar câmeras), como no comando acima. O estado atual reflete o Focus ativo."));
    // The value label is returned blank and filled in by `rebuild`, so both rows must exist before
    // the first call at the end of the constructor.
    const auto focusRow = [&](const QString& label) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label, pageWidget));
        row->addStretch(1);
        QLabel* value = SettingsForm::secondaryText(QString(), pageWidget);
        row->addWidget(value);
        focus->addLayout(row);
        return value;
    };
    m_focusMute = focusRow(QStringLiteral("Focus · silenciar alertas"));
    m_focusPause = focusRow(QStringLiteral("Focus · pausar câmeras"));
    // The desktop has no Focus settings pane: the filter is the application's own bus method.
    QLabel* command = SettingsForm::secondaryText(FocusFilterCommand, pageWidget, true);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    command->setObjectName(QStringLiteral("focusFilterCommand"));
    focus->addWidget(command);

    m_errorLabel = SettingsForm::errorText(pageWidget);
    page->addWidget(m_errorLabel);
    page->addStretch(1);

    if (m_cameraService)
        connect(m_cameraService, &CameraService::documentChanged, this, &PrivacySettingsView::rebuild);
    rebuild();
}

// A schedule from `newSchedule` reads "22:00–07:00 · silenciar alertas"; if it also pauses two
// chosen cameras, ", pausar 2 câmera(s)" follows.
QString PrivacySettingsView::scheduleSummary(const PrivacySchedule& schedule)
{
    QStringList actions;
    if (schedule.muteAlerts)
        actions.append(QStringLiteral("silenciar alertas"));
    if (schedule.disableCameras) {
        // An empty list means every camera. The count is that of the stored ids, which can include
        // cameras deleted since.
        actions.append(schedule.cameraIds.isEmpty()
                ? QStringLiteral("pausar todas")
                : QStringLiteral("pausar %1 câmera(s)").arg(schedule.cameraIds.size()));
    }
    const QString action = actions.isEmpty() ? QStringLiteral("sem ação") : actions.join(QStringLiteral(", "));
    return clock(schedule.startMinute) + QStringLiteral("–") + clock(schedule.endMinute) + QStringLiteral(" · ")
        + action;
}

// A starting point for the editor, not stored until "Salvar". Days 2 to 6 are Seg to Sex, and 1320
// to 420 is 22:00 to 07:00, an end below the start.
PrivacySchedule PrivacySettingsView::newSchedule()
{
    PrivacySchedule schedule;
    schedule.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    schedule.name = QStringLiteral("Nova agenda");
    schedule.enabled = true;
    schedule.weekdays = { 2, 3, 4, 5, 6 };
    schedule.startMinute = 1320;
    schedule.endMinute = 420;
    schedule.muteAlerts = true;
    schedule.disableCameras = false;
    return schedule;
}

// No signal for the Focus state is connected here, so its two labels are brought up to date when
// the page is shown or the document next changes.
void PrivacySettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    rebuild();
}

QWidget* PrivacySettingsView::scheduleRow(int index) const
{
    return m_rowWidgets.value(index);
}

void PrivacySettingsView::rebuild()
{
    // The rows are deleted on the spot, so this must not run inside a signal sent by one of their
    // own controls. A deleted row also leaves the layout, and the loop below is left with the
    // empty text, if it was shown.
    for (QWidget* row : std::as_const(m_rowWidgets))
        delete row;
    m_rowWidgets.clear();
    QLayoutItem* item = nullptr;
    while ((item = m_rows->takeAt(0))) {
        delete item->widget();
        delete item;
    }

    const QList<PrivacySchedule> schedules
        = m_cameraService ? m_cameraService->document().settings.privacySchedules : QList<PrivacySchedule>();
    QWidget* parent = m_rows->parentWidget();
    if (schedules.isEmpty()) {
        QLabel* empty = SettingsForm::secondaryText(EmptyText, parent);
        m_rows->addWidget(empty);
        empty->show();
    }
    for (const PrivacySchedule& schedule : schedules) {
        auto* row = new QWidget(parent);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new QLabel(schedule.name, row);
        name->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        texts->addWidget(SettingsForm::secondaryText(scheduleSummary(schedule), row, true));
        layout->addLayout(texts, 1);
        auto* toggle = new QCheckBox(row);
        toggle->setObjectName(QStringLiteral("enabled"));
        // Set before the connection: otherwise drawing an enabled row would itself start a save.
        toggle->setChecked(schedule.enabled);
        toggle->setAccessibleName(schedule.name);
        layout->addWidget(toggle);
        auto* edit = new QPushButton(QStringLiteral("Editar"), row);
        layout->addWidget(edit);
        auto* trash = new QPushButton(row);
        trash->setObjectName(QStringLiteral("delete"));
        trash->setFlat(true);
        trash->setIcon(SymbolIcons::icon(QStringLiteral("trash"), TextStyles::errorRed()));
        trash->setToolTip(QStringLiteral("Excluir"));
        layout->addWidget(trash);
        m_rows->addWidget(row);
        // Added to a window that may already be on screen: shown now, not at the next event loop turn.
        row->show();
        m_rowWidgets.append(row);
        // Queued: the row is rebuilt by the save it starts.
        connect(
            toggle, &QCheckBox::toggled, this, [this, id = schedule.id](bool on) { setScheduleEnabled(id, on); },
            Qt::QueuedConnection);
        // Needs no queue, since the sheet saves nothing until "Salvar". The captured copy is as
        // fresh as the row, because a change of the document rebuilds both.
        connect(edit, &QPushButton::clicked, this, [this, schedule] { editSchedule(schedule); });
        // Queued as well: the removal can delete the row, and this button with it, while the click
        // is still being handled.
        connect(
            trash, &QPushButton::clicked, this, [this, id = schedule.id] { deleteSchedule(id); }, Qt::QueuedConnection);
    }
    m_focusMute->setText(FocusFilterState::muteAlerts() ? QStringLiteral("Ativo") : QStringLiteral("Off"));
    m_focusPause->setText(FocusFilterState::pauseCameras() ? QStringLiteral("Ativo") : QStringLiteral("Off"));
}

void PrivacySettingsView::addSchedule()
{
    editSchedule(newSchedule());
}

void PrivacySettingsView::editSchedule(const PrivacySchedule& schedule)
{
    if (m_editor)
        m_editor->deleteLater();
    const QList<CameraConfig> cameras = m_cameraService ? m_cameraService->document().cameras : QList<CameraConfig>();
    QPointer<PrivacySettingsView> self(this);
    m_editor = new PrivacyScheduleEditorSheet(
        schedule, cameras,
        [self](const PrivacySchedule& edited) {
            if (!self || !self->m_cameraService)
                return;
            // The list shows the change at once; the files follow off the UI thread (go2rtc.yaml
            // is written with the cameras' passwords).
            self->m_cameraService->upsertPrivacySchedule(edited, self, [self](CameraService::Outcome saved) {
                self->setError(saved ? std::nullopt : std::optional<QString>(saved.error().message()));
            });
        },
        this);
    // The sheet is a child of this view, so without this each closed one would stay in memory as
    // long as the view does.
    m_editor->setAttribute(Qt::WA_DeleteOnClose);
    m_editor->open();
}

void PrivacySettingsView::setScheduleEnabled(const QString& id, bool enabled)
{
    if (!m_cameraService)
        return;
    // Starts from the schedule as stored now, not as the row was drawn, so just the switch
    // changes. The loop variable is a copy, leaving the document itself untouched. If the id is
    // gone when the queued call runs, nothing happens.
    for (PrivacySchedule schedule : m_cameraService->document().settings.privacySchedules) {
        if (schedule.id != id)
            continue;
        schedule.enabled = enabled;
        // A failed save is reported like the editor's.
        m_cameraService->upsertPrivacySchedule(schedule, this, [this](CameraService::Outcome saved) {
            if (!saved)
                setError(saved.error().message());
        });
        return;
    }
}

// Goes by id, not by row index, because the rows may have been rebuilt between the click and this
// queued call.
void PrivacySettingsView::deleteSchedule(const QString& id)
{
    if (!m_cameraService)
        return;
    m_cameraService->removePrivacySchedule(id, this, [this](CameraService::Outcome removed) {
        if (!removed)
            setError(removed.error().message());
    });
}

// `std::nullopt` empties and hides the line; a text shows it and replaces the one before.
void PrivacySettingsView::setError(const std::optional<QString>& error)
{
    m_error = error;
    m_errorLabel->setText(error.value_or(QString()));
    m_errorLabel->setVisible(error.has_value());
}
