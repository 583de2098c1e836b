/*
 * Shows the state of streaming, recording, motion alerts and the camera list, and lets the user
 * change them. Signals from the runtime's parts call the refresh methods, which read the current
 * state again and rewrite their widgets. Adding, editing and deleting a camera run through a
 * sheet: its handler disables the sheet and calls the camera service, and the callback from
 * afterSheetChange() then reloads go2rtc and closes the sheet, or enables it again with the
 * failure. The three sheet members together keep a second sheet from opening. Results end in
 * setMessage() or setError(), which share the two sections at the bottom of the page.
 */
#include "CamerasSettingsView.h"

#include <algorithm>

#include <QCheckBox>
#include <QFileInfo>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Config/MotionSensitivity.h"
#include "Config/OstrelPaths.h"
#include "Features/Settings/CameraEditorSheet.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/FormText.h"
#include "Features/Settings/OnvifDiscoverySheet.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "UI/Components/FormStyle.h"
#include "UI/Components/SettingsForm.h"
#include "UI/NotchTheme.h"

namespace {

QPixmap dot(const QColor& color)
{
    QPixmap pixmap(8, 8);
    // A new pixmap has undefined content, so it is cleared first; the corners outside the circle
    // then stay transparent on any background.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

// A status value: a coloured dot, then its text (named `textName`).
QHBoxLayout* dotAndText(QWidget* parent, QLabel*& dotLabel, QLabel*& text, const QString& textName)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    dotLabel = new QLabel(parent);
    dotLabel->setFixedSize(8, 8);
    text = FormText::label(QString(), parent);
    text->setObjectName(textName);
    row->addWidget(dotLabel, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return row;
}

// One camera of the list: name, "id · location" and On/Off; pressing it opens the editor.
QPushButton* cameraRow(const CameraConfig& camera, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("cameraRow:") + camera.id);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(8, 4, 8, 4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Name and location are free text, so they are flattened and cut (80 characters here, 90 for
    // the line below) to keep a row at two lines of text.
    auto* name = FormText::label(CameraFormRules::singleLine(camera.name, 80), button);
    auto* detail
        = FormText::label(
        CameraFormRules::singleLine(
            camera.location.isEmpty() ? camera.id : camera.id + QStringLiteral(" · ") + camera.location, 90),
        button);
    detail->setFont(TextStyles::caption(detail->font()));
    FormText::setColor(detail, TextStyles::secondary(button->palette()));
    texts->addWidget(name);
    texts->addWidget(detail);
    row->addLayout(texts);
    row->addStretch(1);
    auto* state = FormText::label(camera.enabled ? QStringLiteral("On") : QStringLiteral("Off"), button);
    state->setFont(TextStyles::caption(state->font()));
    FormText::setColor(state, camera.enabled ? FormText::green() : TextStyles::secondary(button->palette()));
    row->addWidget(state);
    // The labels lie on top of the button and would receive the mouse themselves; letting it
    // through makes the whole row clickable.
    for (QLabel* label : { name, detail, state })
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A QPushButton works out its size from its own text and icon, which are empty here, and not
    // from a layout placed in it. Without this minimum the labels would be squeezed.
    button->setMinimumHeight(row->sizeHint().height());
    return button;
}

}

CamerasSettingsView::CamerasSettingsView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m_deps(dependencies)
    , m_draft(CameraFormRules::freshCamera(QString()))
{
    setObjectName(QStringLiteral("camerasSettingsView"));
    setMinimumSize(520, 420);
    // Has to come before the connections and the refresh calls, because the refresh methods write
    // into widgets that are created here.
    build();

    LocalRuntime* runtime = m_deps.runtime;
    connect(
        runtime->go2rtcManager(), &Go2rtcProcessManager::isRunningChanged, this, &CamerasSettingsView::refreshStatus);
    connect(
        runtime->go2rtcManager(), &Go2rtcProcessManager::lastErrorChanged, this, &CamerasSettingsView::refreshStatus);
    connect(runtime->healthMonitor(), &HealthMonitor::go2rtcOnlineChanged, this, &CamerasSettingsView::refreshStatus);
    connect(runtime, &LocalRuntime::bootstrapErrorChanged, this, &CamerasSettingsView::refreshStatus);
    ContinuousRecorder* recorder = runtime->continuousRecorder();
    connect(recorder, &ContinuousRecorder::lastRecordingErrorsChanged, this, &CamerasSettingsView::refreshRecording);
    connect(recorder, &ContinuousRecorder::activeCameraIdsChanged, this, &CamerasSettingsView::refreshRecording);
    // A changed document also touches the recording lines, since refreshRecording() takes the
    // names of failing cameras from it.
    connect(runtime->cameraService(), &CameraService::documentChanged, this, [this] {
        refreshMotion();
        refreshCameras();
        refreshRecording();
    });
    connect(runtime->cameraService(), &CameraService::fileMovedAside, this, &CamerasSettingsView::refreshMovedAside);
    // The signals report only later changes, so each part is read once here to show the state in
    // which the tab opens.
    refreshStatus();
    refreshRecording();
    refreshMotion();
    refreshCameras();
    refreshMessages();
    refreshMovedAside();
}

CamerasSettingsView::~CamerasSettingsView() = default;

void CamerasSettingsView::build()
{
    QVBoxLayout* column = SettingsForm::scrollingPage(this);
    QWidget* content = column->parentWidget();

    // Status
    QFormLayout* statusForm = SettingsForm::sectionFields(column, QStringLiteral("Status"));
    QWidget* status = statusForm->parentWidget();
    statusForm->addRow(QStringLiteral("Streaming"),
        dotAndText(status, m_streamingDot, m_streamingText, QStringLiteral("streamingText")));
    m_streamingError = FormText::message(status, SystemColors::orange());
    m_streamingError->setObjectName(QStringLiteral("streamingError"));
    statusForm->addRow(m_streamingError);
    m_restartButton = new QPushButton(QStringLiteral("Reiniciar streaming"), status);
    m_restartButton->setObjectName(QStringLiteral("restartButton"));
    statusForm->addRow(m_restartButton);
    connect(m_restartButton, &QPushButton::clicked, this, &CamerasSettingsView::restartStreaming);
    statusForm->addRow(QStringLiteral("Gravação"),
        dotAndText(status, m_recordingDot, m_recordingText, QStringLiteral("recordingText")));
    m_recordingError = FormText::message(status, SystemColors::orange());
    m_recordingError->setObjectName(QStringLiteral("recordingError"));
    statusForm->addRow(m_recordingError);

    // Movimento
    QFormLayout* motionForm = SettingsForm::sectionFields(column, QStringLiteral("Movimento"),
        QStringLiteral("Compara frames JPEG das câmeras permitidas e envia notificação nativa (cooldown de 60s)."));
    QWidget* motion = motionForm->parentWidget();
    m_motionToggle = new QCheckBox(QStringLiteral("Alertas de movimento"), motion);
    m_motionToggle->setObjectName(QStringLiteral("motionToggle"));
    motionForm->addRow(m_motionToggle);
    m_sensitivityPicker = new QComboBox(motion);
    m_sensitivityPicker->setObjectName(QStringLiteral("sensitivityPicker"));
    // The position in this list is used as an index into MotionSensitivities::All, both when the
    // setting is shown and when it is saved. The two orders have to stay the same.
    m_sensitivityPicker->addItems({ QStringLiteral("Baixa"), QStringLiteral("Média"), QStringLiteral("Alta") });
    motionForm->addRow(QStringLiteral("Sensibilidade"), m_sensitivityPicker);
    connect(m_motionToggle, &QCheckBox::toggled, this, &CamerasSettingsView::saveMotionSettings);
    // Connected after the items are added: the first item moves the index from -1 to 0, which
    // would otherwise call saveMotionSettings() while the page is still being built.
    connect(m_sensitivityPicker, &QComboBox::currentIndexChanged, this, &CamerasSettingsView::saveMotionSettings);

    // Câmeras
    QVBoxLayout* camerasColumn = SettingsForm::sectionColumn(column, QStringLiteral("Câmeras"));
    QWidget* cameras = camerasColumn->parentWidget();
    // Holds camera rows and nothing else, because refreshCameras() empties it completely. The two
    // buttons below therefore have a layout of their own.
    m_cameraRows = new QVBoxLayout;
    m_cameraRows->setSpacing(2);
    camerasColumn->addLayout(m_cameraRows);
    auto* add = new QPushButton(QStringLiteral("Adicionar câmera"), cameras);
    add->setObjectName(QStringLiteral("addButton"));
    auto* discover = new QPushButton(QStringLiteral("Descobrir câmeras ONVIF…"), cameras);
    discover->setObjectName(QStringLiteral("discoverButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(discover);
    buttons->addStretch(1);
    camerasColumn->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &CamerasSettingsView::addCamera);
    connect(discover, &QPushButton::clicked, this, &CamerasSettingsView::discoverCameras);

    // Sobre
    QVBoxLayout* aboutColumn = SettingsForm::sectionColumn(column, QStringLiteral("Sobre"));
    QWidget* about = aboutColumn->parentWidget();
    auto* where = FormText::label(
        QStringLiteral("As senhas das câmeras ficam protegidas no cofre de senhas do sistema (Secret Service). As "
                       "configurações ficam nesta pasta:"),
        about, true);
    where->setFont(TextStyles::caption(where->font()));
    FormText::setColor(where, TextStyles::secondary(palette()));
    auto* path = FormText::label(OstrelPaths::applicationSupport(), about, true);
    path->setObjectName(QStringLiteral("dataPath"));
    path->setFont(TextStyles::caption2(path->font()));
    FormText::setColor(path, TextStyles::secondary(palette()));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    aboutColumn->addWidget(where);
    aboutColumn->addWidget(path);
    m_movedAsideText = FormText::message(about, SystemColors::orange());
    m_movedAsideText->setObjectName(QStringLiteral("movedAsideText"));
    aboutColumn->addWidget(m_movedAsideText);

    // The outcome of the last action.
    const auto outcome = [&](const QColor& color, QLabel*& text, const QString& name) {
        // The text gets a box of its own, and it is the box that is returned and later shown or
        // hidden, so that no empty frame remains when there is nothing to say.
        auto* box = new QGroupBox(content);
        auto* layout = new QVBoxLayout(box);
        FormStyle::styleSection(layout);
        text = FormText::label(QString(), box, true);
        text->setObjectName(name);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        FormText::setColor(text, color);
        layout->addWidget(text);
        column->addWidget(box);
        box->hide();
        return box;
    };
    m_messageSection = outcome(FormText::green(), m_messageText, QStringLiteral("messageText"));
    m_errorSection = outcome(TextStyles::errorRed(), m_errorText, QStringLiteral("errorText"));
    // Takes up the spare height at the end of the page, so the sections stay together at the top.
    column->addStretch(1);
}

void CamerasSettingsView::refreshStatus()
{
    Go2rtcProcessManager* manager = m_deps.runtime->go2rtcManager();
    // Either sign is enough: the manager says that its process runs, or the health monitor finds
    // go2rtc online.
    const bool up = manager->isRunning() || m_deps.runtime->healthMonitor()->go2rtcOnline();
    m_streamingDot->setPixmap(dot(up ? FormText::green() : SystemColors::red()));
    m_streamingText->setText(up ? QStringLiteral("Online") : QStringLiteral("Offline"));
    // A server that answers makes its own earlier failures (the supervisor's, or the start-up's
    // that came from it) obsolete: "Online" never stands beside them.
    QString problem = up ? QString() : manager->lastError();
    // Example: the manager failed with "E" earlier and the start-up error is "E" as well. Once the
    // server is up, "E" is found in m_serverErrors and stays hidden. A start-up error "F" that the
    // manager never reported is shown even beside "Online", because a running server says nothing
    // about it.
    if (problem.isEmpty() && !(up && m_serverErrors.contains(m_deps.runtime->bootstrapError())))
        problem = m_deps.runtime->bootstrapError();
    // Remembered by its text, so a start-up error can still be traced to the server after
    // lastError() has changed or been emptied.
    if (!manager->lastError().isEmpty())
        m_serverErrors.insert(manager->lastError());
    FormText::show(m_streamingError,
        problem.isEmpty() ? std::nullopt : std::optional<QString>(CameraFormRules::shownError(problem)));
}

void CamerasSettingsView::refreshRecording()
{
    const ContinuousRecorder* recorder = m_deps.runtime->continuousRecorder();
    const QHash<QString, QString> errors = recorder->lastRecordingErrors();
    const qsizetype active = recorder->activeCameraIds().size();
    // A failure outweighs active recordings: with two cameras recording and one failing, the state
    // reads "Com falha" and not "Gravando 2 câmeras".
    if (!errors.isEmpty()) {
        m_recordingDot->setPixmap(dot(SystemColors::orange()));
        m_recordingText->setText(QStringLiteral("Com falha"));
    } else if (active > 0) {
        m_recordingDot->setPixmap(dot(FormText::green()));
        m_recordingText->setText(active == 1 ? QStringLiteral("Gravando 1 câmera")
                                             : QStringLiteral("Gravando %1 câmeras").arg(active));
    } else {
        m_recordingDot->setPixmap(dot(SystemColors::withOpacity(palette().color(QPalette::WindowText), 0.4)));
        m_recordingText->setText(QStringLiteral("Parada"));
    }
    // One line per failing camera, by name, as long as its recording keeps failing.
    const QList<CameraConfig>& cameras = m_deps.runtime->cameraService()->document().cameras;
    QStringList lines;
    for (auto it = errors.cbegin(); it != errors.cend(); ++it) {
        // The id stands in for the name when the document has no camera with that id, for example
        // after its removal while the recorder still lists the error.
        QString name = it.key();
        for (const CameraConfig& camera : cameras) {
            if (camera.id == it.key())
                name = camera.name;
        }
        // Cleaned line by line, before joining: shownError() turns line breaks into spaces and
        // cuts at 400 characters, so applied to the joined text it would merge all cameras into
        // one line.
        lines.append(CameraFormRules::shownError(name + QStringLiteral(": ") + it.value()));
    }
    // A QHash has no fixed order, so without sorting the lines could change places from one
    // refresh to the next.
    lines.sort(Qt::CaseInsensitive);
    FormText::show(
        m_recordingError, lines.isEmpty() ? std::nullopt : std::optional<QString>(lines.join(QLatin1Char('\n'))));
}

void CamerasSettingsView::refreshMovedAside()
{
    // Said for as long as the program runs: the file stays there until the user deals with it.
    const QString moved = m_deps.runtime->cameraService()->movedAsideFile();
    FormText::show(m_movedAsideText,
        moved.isEmpty() ? std::nullopt
                        : std::optional<QString>(
                            QStringLiteral("O cameras.json que o Ostrel não conseguiu ler não foi apagado: ele foi "
                                           "guardado nesta pasta como “%1”, e as câmeras passaram a ser salvas num "
                                           "cameras.json novo.")
                                .arg(QFileInfo(moved).fileName())));
}

void CamerasSettingsView::refreshMotion()
{
    const CameraSettings& settings = m_deps.runtime->cameraService()->document().settings;
    // Setting the controls emits the same signals as a click by the user. Without this flag
    // setChecked() would start a save at once, with the new toggle state and the picker's old
    // sensitivity.
    m_updating = true;
    m_motionToggle->setChecked(settings.motionEnabled);
    // A sensitivity that is not among the three entries leaves the index at 0, so the picker shows
    // "Baixa".
    int index = 0;
    for (int i = 0; i < 3; ++i) {
        if (MotionSensitivities::All[i] == settings.motionSensitivity)
            index = i;
    }
    m_sensitivityPicker->setCurrentIndex(index);
    m_sensitivityPicker->setEnabled(settings.motionEnabled);
    m_updating = false;
}

void CamerasSettingsView::saveMotionSettings()
{
    if (m_updating)
        return;
    CameraService* service = m_deps.runtime->cameraService();
    // A copy of the whole document is changed and handed back, so the cameras and the other
    // settings keep their values.
    CamerasDocument document = service->document();
    document.settings.motionEnabled = m_motionToggle->isChecked();
    const int index = m_sensitivityPicker->currentIndex();
    // With nothing selected the index is -1; the sensitivity then stays as it was and only the
    // toggle is stored.
    if (index >= 0 && index < 3)
        document.settings.motionSensitivity = MotionSensitivities::All[index];
    service->setDocument(document);
    // Called for the picker's enabled state, which follows the toggle: switching alerts off greys
    // it out without waiting for the save.
    refreshMotion();
    // Written off the UI thread: go2rtc.yaml is rendered with the cameras' passwords.
    service->save(this, [this](CameraService::Outcome saved) {
        if (saved.ok())
            setMessage(std::nullopt);
        else
            setError(saved.error().message());
    });
}

void CamerasSettingsView::refreshCameras()
{
    // takeAt() hands over the layout item but not the ownership of its widget, so both are
    // deleted. Deleting only the item would leave the old row visible on the page.
    while (QLayoutItem* item = m_cameraRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const CameraConfig& camera : m_deps.runtime->cameraService()->document().cameras) {
        QPushButton* row = cameraRow(camera, this);
        // The click handler keeps a copy of the id and no reference to the camera, because the
        // document can change before the click; editCamera() looks the camera up again.
        const QString id = camera.id;
        connect(row, &QPushButton::clicked, this, [this, id] { editCamera(id); });
        m_cameraRows->addWidget(row);
    }
}

// The newest outcome replaces an older one of the other kind: a confirmation never stands beside
// the failure it made obsolete, nor a failure beside a confirmation of something earlier.
void CamerasSettingsView::setMessage(const std::optional<QString>& text)
{
    m_message = text;
    // Passing none clears this kind only. A caller can therefore set a message and then call
    // setError() with none without losing the message.
    if (text)
        m_error.reset();
    refreshMessages();
}

void CamerasSettingsView::setError(const std::optional<QString>& text)
{
    m_error = text;
    if (text)
        m_message.reset();
    refreshMessages();
}

void CamerasSettingsView::refreshMessages()
{
    m_messageText->setText(m_message.value_or(QString()));
    m_messageSection->setVisible(m_message.has_value());
    // The error is kept as it arrived and cleaned only for display, since it can quote a URL with
    // credentials. Messages are fixed texts from this class and need no cleaning.
    m_errorText->setText(m_error ? CameraFormRules::shownError(*m_error) : QString());
    m_errorSection->setVisible(m_error.has_value());
}

void CamerasSettingsView::restartStreaming()
{
    // One restart at a time: the button waits for the reload it started.
    if (!m_restartButton->isEnabled())
        return;
    m_restartButton->setEnabled(false);
    m_deps.runtime->reloadGo2rtc(this, [this](LocalRuntime::Outcome outcome) {
        // The button is given back on either outcome, so a failed restart can be tried again.
        m_restartButton->setEnabled(true);
        if (outcome.ok())
            setMessage(QStringLiteral("Streaming reiniciado"));
        else
            setError(outcome.error().message());
    });
}

void CamerasSettingsView::reportSheetFailure(CameraEditorSheet* sheet, const QString& text)
{
    // The failure goes to the tab in every case, so it is still seen when the user closed the
    // sheet during the save.
    setError(text);
    // The pointer can be null once the sheet is destroyed, and a closed sheet can still exist for
    // a while; both are left alone. An open one is enabled again so the user can correct the entry
    // and retry.
    if (sheet && sheet->isOpen()) {
        sheet->setEnabled(true);
        sheet->showSaveError(CameraFormRules::shownError(text));
    }
}

static CameraEditorSheet::Services sheetServices(LocalRuntime* runtime, OnvifPTZService* ptz)
{
    return { runtime->cameraService()->credentials(), ptz };
}

void CamerasSettingsView::addCamera()
{
    // Only one sheet at a time, whichever kind it is. A second add sheet would also replace
    // m_addSheet, through which saveNewCamera() finds the sheet to disable.
    if (m_addSheet || m_editSheet || m_discoverySheet)
        return;
    m_draft = CameraFormRules::freshCamera(
        CameraFormRules::proposedId(m_deps.runtime->cameraService()->document().cameras));
    // The sheet's parent is the window and not this tab, so as a window-modal dialog it covers all
    // of the settings window. The empty handler is the one for deleting, which a camera not yet
    // saved has no use for.
    auto* sheet = new CameraEditorSheet(
        m_draft, true, sheetServices(m_deps.runtime, m_deps.ptz),
        [this](const CameraConfig& camera, const std::optional<QString>& password) { saveNewCamera(camera, password); },
        {}, window());
    connect(sheet, &CameraEditorSheet::cameraEdited, this, [this](const CameraConfig& camera) { m_draft = camera; });
    m_addSheet = sheet;
    sheet->open();
}

void CamerasSettingsView::saveNewCamera(const CameraConfig& camera, const std::optional<QString>& password)
{
    // The sheet waits, disabled, while the secret store and the files are written.
    QPointer<CameraEditorSheet> sheet = m_addSheet;
    if (sheet)
        sheet->setEnabled(false);
    // The runtime is passed along instead of this tab, because the callback has work to do even
    // when the tab is gone by the time the service answers.
    m_deps.runtime->cameraService()->add(
        camera, password, m_deps.runtime, afterSheetChange(sheet, QStringLiteral("Câmera adicionada")));
}

void CamerasSettingsView::editCamera(const QString& cameraId)
{
    if (m_addSheet || m_editSheet || m_discoverySheet)
        return;
    const QList<CameraConfig>& cameras = m_deps.runtime->cameraService()->document().cameras;
    const auto found = std::find_if(
        cameras.cbegin(), cameras.cend(), [&](const CameraConfig& camera) { return camera.id == cameraId; });
    // The camera may have left the document since its row was made; the click then does nothing.
    if (found == cameras.cend())
        return;
    m_editing = *found;
    // Deleting uses the id the camera had when the sheet opened, whatever the controls hold by
    // then.
    const QString openedId = found->id;
    auto* sheet = new CameraEditorSheet(
        *found, false, sheetServices(m_deps.runtime, m_deps.ptz),
        [this](
            const CameraConfig& camera, const std::optional<QString>& password) { saveEditedCamera(camera, password); },
        [this, openedId] { deleteEditedCamera(openedId); }, window());
    connect(sheet, &CameraEditorSheet::cameraEdited, this, [this](const CameraConfig& camera) { m_editing = camera; });
    // finished() is emitted for accept and reject alike, so the working copy is dropped however
    // the sheet ends.
    connect(sheet, &QDialog::finished, this, [this] { m_editing.reset(); });
    m_editSheet = sheet;
    sheet->open();
}

void CamerasSettingsView::saveEditedCamera(const CameraConfig& camera, const std::optional<QString>& password)
{
    QPointer<CameraEditorSheet> sheet = m_editSheet;
    if (sheet)
        sheet->setEnabled(false);
    m_deps.runtime->cameraService()->update(
        camera, password, m_deps.runtime, afterSheetChange(sheet, QStringLiteral("Câmera atualizada")));
}

void CamerasSettingsView::deleteEditedCamera(const QString& cameraId)
{
    QPointer<CameraEditorSheet> sheet = m_editSheet;
    if (sheet)
        sheet->setEnabled(false);
    // No message is passed, so a successful deletion closes the sheet and leaves both outcome
    // sections as they were.
    m_deps.runtime->cameraService()->removeCamera(cameraId, m_deps.runtime, afterSheetChange(sheet, std::nullopt));
}

std::function<void(CameraService::Outcome)> CamerasSettingsView::afterSheetChange(
    QPointer<CameraEditorSheet> sheet, const std::optional<QString>& doneMessage)
{
    // The runtime, not the tab, sees a change through: a change the camera service made is served
    // by go2rtc also when the settings window closed while the keyring kept it waiting.
    LocalRuntime* runtime = m_deps.runtime;
    return [self = QPointer<CamerasSettingsView>(this), runtime, sheet, doneMessage](CameraService::Outcome outcome) {
        // When the service fails, go2rtc is not reloaded; the failure is reported if the tab still
        // exists, and the sheet stays open for another try.
        if (!outcome.ok()) {
            if (self)
                self->reportSheetFailure(sheet, outcome.error().message());
            return;
        }
        if (sheet)
            sheet->setEnabled(false);
        // The second stage starts even without a tab or a sheet, since go2rtc has to learn of the
        // change in any case. Only the reporting inside depends on the tab.
        runtime->reloadGo2rtc(runtime, [self, sheet, doneMessage](LocalRuntime::Outcome reloaded) {
            if (!self)
                return;
            // At this point the camera service has already made the change, and only the reload
            // failed. The sheet stays open with the reason instead of confirming.
            if (!reloaded.ok()) {
                self->reportSheetFailure(sheet, reloaded.error().message());
                return;
            }
            if (doneMessage) {
                self->setMessage(*doneMessage);
                self->setError(std::nullopt);
            }
            // The sheet does not close itself after a handler has run, so success has to close it
            // here.
            if (sheet)
                sheet->accept();
        });
    };
}

void CamerasSettingsView::discoverCameras()
{
    // Without a discovery service the button does nothing.
    if (m_addSheet || m_editSheet || m_discoverySheet || !m_deps.discovery)
        return;
    auto* sheet = new OnvifDiscoverySheet(
        { m_deps.runtime, m_deps.discovery, m_deps.ptz },
        [self = QPointer<CamerasSettingsView>(this)] {
            if (!self)
                return;
            self->setMessage(QStringLiteral("Câmera ONVIF adicionada"));
            self->setError(std::nullopt);
        },
        window());
    m_discoverySheet = sheet;
    sheet->open();
}
