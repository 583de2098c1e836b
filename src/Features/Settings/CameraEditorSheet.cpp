#include "CameraEditorSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/WorkerThreads.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/FormText.h"
#include "Services/CameraConnectionValidator.h"
#include "Services/CameraService.h"
#include "Services/ContextCallback.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "UI/Components/CameraIconPicker.h"
#include "UI/Components/DialogWindow.h"
#include "UI/Components/FormStyle.h"

namespace {

const QString TestOkText = QStringLiteral("Conexão OK — a câmera respondeu ao RTSP.");
const QString NeedPasswordText = QStringLiteral("Informe a senha (ou salve no cofre de senhas) para testar.");
const QString NeedOnvifUrlText = QStringLiteral("Informe a URL do device ONVIF.");
const QString LookingUpText = QStringLiteral("consultando o cofre de senhas…");

std::optional<QString> noneWhenEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// A place for a message line (FormText::message) that keeps room for three lines even while the
// message is hidden: the rows and buttons below never move when it comes and goes, unless a longer
// one grows the sheet downwards.
QWidget* roomForLines(QLabel* line, const QString& name, QWidget* parent)
{
    auto* area = new QWidget(parent);
    area->setObjectName(name);
    auto* lines = new QVBoxLayout(area);
    lines->setContentsMargins(0, 0, 0, 0);
    line->setParent(area);
    lines->addWidget(line);
    lines->addStretch(1);
    // (Measured on the label itself, so its style's margins count.)
    const QString text = line->text();
    line->setText(QStringLiteral("—\n—\n—"));
    area->setMinimumHeight(line->sizeHint().height());
    line->setText(text);
    return area;
}

}

CameraEditorSheet::CameraEditorSheet(const CameraConfig& camera, bool isNew, Services services, SaveHandler onSave,
    DeleteHandler onDelete, QWidget* parent)
    : QDialog(parent, DialogWindow::Flags)
    , m_camera(camera)
    , m_isNew(isNew)
    , m_services(std::move(services))
    , m_onSave(std::move(onSave))
    , m_onDelete(std::move(onDelete))
    , m_storedUrl(isNew ? std::nullopt : std::optional<QString>(RTSPURLBuilder::parse(camera.rtspURL).baseURL))
{
    setObjectName(QStringLiteral("cameraEditorSheet"));
    setWindowTitle(isNew ? QStringLiteral("Nova câmera") : QStringLiteral("Editar câmera"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    buildForm();
    refresh();
}

CameraEditorSheet::~CameraEditorSheet() = default;

void CameraEditorSheet::buildForm()
{
    QVBoxLayout* column = FormStyle::column(this);
    column->setSizeConstraint(QLayout::SetFixedSize);
    // 480 wide: the content is 440 between the margins.
    column->addItem(new QSpacerItem(440, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));

    column->addWidget(
        FormStyle::title(m_isNew ? QStringLiteral("Nova câmera") : QStringLiteral("Editar câmera"), this));

    QFormLayout* form = FormStyle::fields();

    const auto field = [this](const QString& name, const QString& text) {
        auto* edit = new QLineEdit(text, this);
        edit->setObjectName(name);
        edit->setMinimumWidth(280);
        return edit;
    };

    m_idField = field(QStringLiteral("idField"), m_camera.id);
    m_idField->setEnabled(m_isNew);
    m_idProblem = FormText::message(this, TextStyles::errorRed());
    m_idProblem->setObjectName(QStringLiteral("idProblem"));
    auto* idColumn = new QVBoxLayout;
    idColumn->setSpacing(2);
    idColumn->addWidget(m_idField);
    idColumn->addWidget(m_idProblem);
    form->addRow(QStringLiteral("ID (stream)"), idColumn);

    m_nameField = field(QStringLiteral("nameField"), m_camera.name);
    form->addRow(QStringLiteral("Nome"), m_nameField);
    m_locationField = field(QStringLiteral("locationField"), m_camera.location);
    form->addRow(QStringLiteral("Local"), m_locationField);

    m_iconPicker = new CameraIconPicker(this);
    m_iconPicker->setObjectName(QStringLiteral("iconPicker"));
    m_iconPicker->setIconKey(m_camera.icon);
    form->addRow(QStringLiteral("Ícone"), m_iconPicker);

    m_enabledToggle = new QCheckBox(QStringLiteral("Habilitada"), this);
    m_enabledToggle->setObjectName(QStringLiteral("enabledToggle"));
    m_enabledToggle->setChecked(m_camera.enabled);
    form->addRow(QString(), m_enabledToggle);

    m_urlField = field(QStringLiteral("urlField"), m_camera.rtspURL);
    m_urlField->setPlaceholderText(QStringLiteral("rtsp://192.168.1.20:554/stream1"));
    form->addRow(QStringLiteral("URL RTSP"), m_urlField);

    m_userField = field(QStringLiteral("userField"), m_camera.username.value_or(QString()));
    form->addRow(QStringLiteral("Usuário"), m_userField);

    m_passwordField = field(QStringLiteral("passwordField"), QString());
    m_passwordField->setEchoMode(QLineEdit::Password);
    // The label stays as short as the others, so the two columns keep their alignment; whether a
    // password is kept (asked once, off the UI thread: an edited camera's id cannot change here) is
    // told inside the empty field.
    m_passwordLabel = FormText::label(QStringLiteral("Senha"), this);
    m_passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    form->addRow(m_passwordLabel, m_passwordField);
    if (usesStoredPassword())
        lookUpStoredPasswordLabel();

    m_testButton = new QPushButton(QStringLiteral("Testar conexão"), this);
    m_testButton->setObjectName(QStringLiteral("testButton"));
    m_testButton->setAutoDefault(false);
    form->addRow(QString(), m_testButton);
    m_testMessage = FormText::message(this, TextStyles::errorRed());
    m_testMessage->setObjectName(QStringLiteral("testMessage"));
    // As wide as the fields: a wrapping label's own guess of its width can be narrower, and then
    // taller than the room kept for it.
    m_testMessage->setMinimumWidth(280);
    // The test's result comes after "Testar conexão" was pressed: the ONVIF rows and the buttons
    // below stay where they were.
    form->addRow(QString(), roomForLines(m_testMessage, QStringLiteral("testMessageArea"), this));

    m_onvifField = field(QStringLiteral("onvifField"), m_camera.onvifDeviceURL.value_or(QString()));
    m_onvifField->setPlaceholderText(QStringLiteral("http://192.168.1.20/onvif/device_service"));
    form->addRow(QStringLiteral("URL ONVIF (device)"), m_onvifField);

    m_ptzValue = FormText::label(QString(), this);
    m_ptzValue->setObjectName(QStringLiteral("ptzValue"));
    FormText::setColor(m_ptzValue, TextStyles::secondary(palette()));
    form->addRow(QStringLiteral("PTZ"), m_ptzValue);

    m_ptzButton = new QPushButton(QStringLiteral("Detectar PTZ"), this);
    m_ptzButton->setObjectName(QStringLiteral("ptzButton"));
    m_ptzButton->setAutoDefault(false);
    form->addRow(QString(), m_ptzButton);
    m_ptzMessage = FormText::message(this, TextStyles::secondary(palette()));
    m_ptzMessage->setObjectName(QStringLiteral("ptzMessage"));
    form->addRow(QString(), m_ptzMessage);
    column->addLayout(form);

    column->addWidget(FormStyle::footer(
        QStringLiteral("A senha fica no cofre de senhas do sistema; cameras.json guarda só a URL sem credenciais."),
        this));

    // The failure line keeps room too: a failure that appears after "Salvar" was pressed never
    // moves the buttons from under the pointer.
    m_saveError = FormText::message(this, TextStyles::errorRed());
    m_saveError->setObjectName(QStringLiteral("saveError"));
    column->addWidget(roomForLines(m_saveError, QStringLiteral("saveErrorArea"), this));

    auto* footer = new QHBoxLayout;
    // Why "Salvar" is not available yet, beside it.
    m_saveHint = FormText::message(this, TextStyles::secondary(palette()));
    m_saveHint->setObjectName(QStringLiteral("saveHint"));
    m_saveHint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footer->addWidget(m_saveHint, 1, Qt::AlignTop);
    QDialogButtonBox* buttons = FormStyle::buttons(this);
    if (!m_isNew && m_onDelete) {
        m_deleteButton = new QPushButton(QStringLiteral("Excluir"), this);
        m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
        m_deleteButton->setAutoDefault(false);
        QPalette palette = m_deleteButton->palette();
        palette.setColor(QPalette::ButtonText, TextStyles::errorRed());
        m_deleteButton->setPalette(palette);
        buttons->addButton(m_deleteButton, QDialogButtonBox::DestructiveRole);
        connect(m_deleteButton, &QPushButton::clicked, this, &CameraEditorSheet::confirmDelete);
    }
    m_cancelButton = new QPushButton(QStringLiteral("Cancelar"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setAutoDefault(false);
    buttons->addButton(m_cancelButton, QDialogButtonBox::RejectRole);
    m_saveButton = new QPushButton(QStringLiteral("Salvar"), this);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    buttons->addButton(m_saveButton, QDialogButtonBox::AcceptRole);
    // Top-aligned: a hint that wraps onto more lines grows the row downwards, not around them.
    footer->addWidget(buttons, 0, Qt::AlignTop);
    m_saveHint->setMinimumHeight(buttons->sizeHint().height());
    column->addLayout(footer);

    for (QLineEdit* edit : { m_idField, m_nameField, m_locationField, m_urlField, m_userField, m_onvifField }) {
        connect(edit, &QLineEdit::textEdited, this, [this, edit] {
            fieldChanged(edit);
            setCameraFromControls();
        });
    }
    connect(m_iconPicker, &CameraIconPicker::iconKeyChanged, this, [this] {
        fieldChanged(m_iconPicker);
        setCameraFromControls();
    });
    connect(m_enabledToggle, &QCheckBox::toggled, this, [this] {
        fieldChanged(m_enabledToggle);
        setCameraFromControls();
    });
    connect(m_passwordField, &QLineEdit::textEdited, this, [this] {
        fieldChanged(m_passwordField);
        refresh();
    });
    connect(m_testButton, &QPushButton::clicked, this, &CameraEditorSheet::testConnection);
    connect(m_ptzButton, &QPushButton::clicked, this, &CameraEditorSheet::detectPTZ);
    connect(m_saveButton, &QPushButton::clicked, this, &CameraEditorSheet::saveCamera);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void CameraEditorSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    splitCredentials();
}

void CameraEditorSheet::done(int result)
{
    m_closed = true;
    QDialog::done(result);
}

void CameraEditorSheet::splitCredentials()
{
    const RTSPURLBuilder::Components parsed = RTSPURLBuilder::parse(m_camera.rtspURL);
    bool changed = false;
    if (parsed.baseURL != m_camera.rtspURL) {
        m_camera.rtspURL = parsed.baseURL;
        changed = true;
    }
    if ((!m_camera.username || m_camera.username->isEmpty()) && parsed.username) {
        m_camera.username = parsed.username;
        changed = true;
    }
    if (parsed.password && !parsed.password->isEmpty())
        m_passwordField->setText(*parsed.password);
    if (changed) {
        m_updatingControls = true;
        m_urlField->setText(m_camera.rtspURL);
        m_userField->setText(m_camera.username.value_or(QString()));
        m_updatingControls = false;
        emit cameraEdited(m_camera);
    }
    refresh();
}

void CameraEditorSheet::setCameraFromControls()
{
    if (m_updatingControls)
        return;
    if (m_isNew)
        m_camera.id = m_idField->text();
    m_camera.name = m_nameField->text();
    m_camera.location = m_locationField->text();
    m_camera.icon = m_iconPicker->iconKey();
    m_camera.enabled = m_enabledToggle->isChecked();
    m_camera.rtspURL = m_urlField->text();
    m_camera.username = noneWhenEmpty(m_userField->text());
    m_camera.onvifDeviceURL = noneWhenEmpty(m_onvifField->text());
    emit cameraEdited(m_camera);
    refresh();
}

void CameraEditorSheet::fieldChanged(QWidget* field)
{
    if (m_updatingControls)
        return;
    if (!m_isSaving && !m_saveError->isHidden() && (m_saveErrorFields.isEmpty() || m_saveErrorFields.contains(field))) {
        FormText::show(m_saveError, std::nullopt);
        m_saveErrorFields.clear();
    }
    // A test result, good or bad, is about the URL and the credentials it was run with.
    const bool aboutTheTest = field == m_urlField || field == m_userField || field == m_passwordField;
    if (aboutTheTest && !m_isTesting)
        FormText::show(m_testMessage, std::nullopt);
}

std::optional<QString> CameraEditorSheet::saveBlocker() const
{
    // An existing camera's id cannot change here: only a new one's is checked.
    return CameraFormRules::saveBlocker(m_camera, m_isNew, m_storedUrl);
}

CameraFormRules::Draft CameraEditorSheet::normalizedDraft() const
{
    CameraFormRules::Draft draft = CameraFormRules::normalizedDraft(m_camera);
    // A new camera's id is checked trimmed, so it is handed over trimmed: the camera service is
    // given the very id that passed the check. An existing camera keeps its id as stored.
    if (m_isNew)
        draft.camera.id = CameraFormRules::trimmed(draft.camera.id);
    return draft;
}

bool CameraEditorSheet::usesStoredPassword() const
{
    // Only the camera being edited may use what is kept under its id: a new camera that happens to
    // reuse an id never receives another camera's password.
    return !m_isNew && m_services.credentials.has_value();
}

void CameraEditorSheet::readStoredPassword(std::function<void(std::optional<QString>)> then)
{
    if (!usesStoredPassword()) {
        then(std::nullopt);
        return;
    }
    // The secret store may be slow or wait for the user to unlock it: the read runs on the thread
    // pool and answers here, unless the sheet has been closed meanwhile.
    ContextCallback<std::optional<QString>> answer(this, [this, then = std::move(then)](std::optional<QString> stored) {
        if (!m_closed)
            then(std::move(stored));
    });
    WorkerThreads::secrets().start(
        [credentials = *m_services.credentials, id = m_camera.id, answer] { answer(credentials.get(id)); });
}

void CameraEditorSheet::lookUpStoredPasswordLabel()
{
    m_lookingUpPassword = true;
    m_passwordField->setPlaceholderText(LookingUpText);
    readStoredPassword([this](std::optional<QString> stored) {
        m_lookingUpPassword = false;
        m_hasStoredPassword = stored.has_value();
        m_passwordField->setPlaceholderText(m_hasStoredPassword ? KeptPasswordHint : QString());
        refresh();
    });
}

void CameraEditorSheet::refresh()
{
    const std::optional<QString> idProblem = m_isNew ? CameraFormRules::idProblem(m_camera.id) : std::nullopt;
    FormText::show(m_idProblem, idProblem);

    m_testButton->setText(m_isTesting ? QStringLiteral("Testando conexão…") : QStringLiteral("Testar conexão"));
    setEnabledKeepingFocus(
        m_testButton, !m_isTesting && !m_isSaving && CameraFormRules::looksLikeRtsp(m_camera.rtspURL));
    FormText::setColor(m_testMessage, m_testSucceeded ? FormText::green() : TextStyles::errorRed());

    m_ptzValue->setText(m_camera.supportsPTZ ? QStringLiteral("Sim") : QStringLiteral("Não"));
    m_ptzButton->setText(m_ptzBusy ? QStringLiteral("Detectando…") : QStringLiteral("Detectar PTZ"));
    setEnabledKeepingFocus(m_ptzButton, !m_ptzBusy && m_camera.onvifDeviceURL && !m_camera.onvifDeviceURL->isEmpty());

    m_cancelButton->setEnabled(!m_isSaving);
    // A new camera's save is its connection test; an existing camera's waits only for the keyring.
    m_saveButton->setText(!m_isSaving ? QStringLiteral("Salvar")
            : m_isNew               ? QStringLiteral("Testando conexão…")
                                    : QStringLiteral("Salvando…"));
    const std::optional<QString> blocker = saveBlocker();
    setEnabledKeepingFocus(m_saveButton, !m_isSaving && !blocker);
    // A URL typed wrong is an error, a field still empty only a hint.
    FormText::setColor(m_saveHint,
        CameraFormRules::blockedByTypedUrl(m_camera, m_isNew, m_storedUrl) ? TextStyles::errorRed()
                                                                           : TextStyles::secondary(palette()));
    FormText::show(m_saveHint, m_isSaving ? std::nullopt : blocker);
}

void CameraEditorSheet::setEnabledKeepingFocus(QPushButton* button, bool enabled)
{
    // Qt gives the focus of a control it disables to the next one in the tab order: pressed, "Testar
    // conexão" would hand it to "URL ONVIF (device)" for the whole test, and the keys typed meanwhile
    // would land there. The sheet itself holds it instead (keys reach no field; Return is still
    // "Salvar", Escape still "Cancelar"), and the button gets it back when it is enabled again,
    // unless the person has put the focus elsewhere meanwhile.
    if (!enabled && button->isEnabled() && focusWidget() == button) {
        m_focusHeldFor = button;
        setFocus(Qt::OtherFocusReason);
    }
    button->setEnabled(enabled);
    if (enabled && m_focusHeldFor == button) {
        m_focusHeldFor = nullptr;
        if (!focusWidget() || focusWidget() == this)
            button->setFocus(Qt::OtherFocusReason);
    }
}

void CameraEditorSheet::showSaveFailure(const QString& text, QList<QWidget*> fields)
{
    FormText::show(m_saveError, CameraFormRules::shownError(text));
    m_saveErrorFields = std::move(fields);
}

void CameraEditorSheet::showSaveError(const QString& text)
{
    const bool idTaken = text == CameraService::DuplicateIdText;
    showSaveFailure(text, idTaken ? QList<QWidget*> { m_idField } : QList<QWidget*> {});
}

void CameraEditorSheet::testConnection()
{
    if (m_isTesting || m_closed)
        return;
    m_isTesting = true;
    FormText::show(m_testMessage, std::nullopt);
    refresh();
    const CameraFormRules::Draft draft = normalizedDraft();
    const QString typed = m_passwordField->text();
    resolvePassword(draft, typed, false, [this, draft](std::optional<QString> password) {
        const auto finish = [this](bool ok, const QString& text) {
            m_testSucceeded = ok;
            FormText::show(m_testMessage, CameraFormRules::shownError(text));
            m_isTesting = false;
            refresh();
        };
        if (draft.camera.username && !draft.camera.username->isEmpty() && (!password || password->isEmpty())) {
            finish(false, NeedPasswordText);
            return;
        }
        CameraConnectionValidator::validate(draft.camera, password, this, [this, finish](auto outcome) {
            if (m_closed)
                return;
            finish(outcome.ok(), outcome.ok() ? TestOkText : outcome.error().message());
        });
    });
}

void CameraEditorSheet::resolvePassword(const CameraFormRules::Draft& draft, const QString& typed, bool forSave,
    std::function<void(std::optional<QString>)> then)
{
    // The secret store is asked only when neither the field nor the URL gives a password.
    const bool urlHasPassword = draft.parsed.password && !draft.parsed.password->isEmpty();
    if (!typed.isEmpty() || urlHasPassword || !usesStoredPassword()) {
        then(CameraFormRules::resolvedPassword(typed, draft.parsed, m_isNew, forSave, std::nullopt));
        return;
    }
    readStoredPassword([this, draft, typed, forSave, then = std::move(then)](std::optional<QString> stored) {
        then(CameraFormRules::resolvedPassword(typed, draft.parsed, m_isNew, forSave, stored));
    });
}

void CameraEditorSheet::detectPTZ()
{
    if (m_ptzBusy || m_closed)
        return;
    const QString text = m_camera.onvifDeviceURL.value_or(QString());
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        FormText::show(m_ptzMessage, NeedOnvifUrlText);
        return;
    }
    m_ptzBusy = true;
    FormText::show(m_ptzMessage, std::nullopt);
    refresh();
    const QString typed = m_passwordField->text();
    const QString cameraId = m_camera.id;
    const std::optional<QString> username = m_camera.username;
    const auto answer = [this, cameraId](bool supported) {
        if (m_closed)
            return;
        m_camera.supportsPTZ = supported;
        emit cameraEdited(m_camera);
        if (m_services.ptz)
            m_services.ptz->invalidateCache(cameraId);
        FormText::show(m_ptzMessage,
            supported ? QStringLiteral("PTZ disponível.") : QStringLiteral("Sem serviço PTZ nesta câmera."));
        m_ptzBusy = false;
        refresh();
    };
    if (!m_services.ptz) {
        QMetaObject::invokeMethod(
            this, [answer] { answer(false); }, Qt::QueuedConnection);
        return;
    }
    const auto probe = [this, url, username, answer](std::optional<QString> password) {
        m_services.ptz->probeSupportsPTZ(url, username, password, this, answer);
    };
    if (!typed.isEmpty())
        probe(typed);
    else
        readStoredPassword(probe);
}

void CameraEditorSheet::saveCamera()
{
    if (m_isSaving || m_closed || saveBlocker())
        return;
    m_isSaving = true;
    FormText::show(m_saveError, std::nullopt);
    m_saveErrorFields.clear();
    const CameraFormRules::Draft draft = normalizedDraft();
    // The connection's failures are about the URL and the credentials.
    const QList<QWidget*> connectionFields { m_urlField, m_userField, m_passwordField };
    const auto fail = [this, connectionFields](const QString& text) {
        showSaveFailure(text, connectionFields);
        m_isSaving = false;
        refresh();
    };
    // A URL the camera already has is kept as it is, whatever it is (see saveBlocker()).
    const bool keepsUrl = CameraFormRules::keepsStoredUrl(draft.camera, m_storedUrl);
    if (const auto problem = CameraFormRules::urlProblem(draft.camera.rtspURL); problem && !keepsUrl) {
        fail(*problem);
        return;
    }
    refresh();
    resolvePassword(draft, m_passwordField->text(), true, [this, draft, fail](std::optional<QString> password) {
        if (!m_isNew) {
            m_isSaving = false;
            refresh();
            if (m_onSave)
                m_onSave(draft.camera, password);
            return;
        }
        CameraConnectionValidator::validate(draft.camera, password, this, [this, draft, password, fail](auto outcome) {
            if (m_closed)
                return;
            if (!outcome.ok()) {
                fail(outcome.error().message());
                return;
            }
            m_isSaving = false;
            refresh();
            if (m_onSave)
                m_onSave(draft.camera, password);
        });
    });
}

void CameraEditorSheet::confirmDelete()
{
    if (!m_onDelete || m_closed)
        return;
    const QString name = CameraFormRules::singleLine(m_camera.name.isEmpty() ? m_camera.id : m_camera.name, 80);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Excluir câmera"),
        QStringLiteral("Excluir a câmera “") + name + QStringLiteral("”?"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QStringLiteral("A câmera e a senha guardada para ela serão apagadas e não podem ser recuperadas."));
    QPushButton* remove = box->addButton(QStringLiteral("Excluir"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirmDeleteButton"));
    QPushButton* keep = box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    box->setDefaultButton(keep);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* button) {
        if (button == remove && !m_closed && m_onDelete)
            m_onDelete();
    });
    box->open();
}
