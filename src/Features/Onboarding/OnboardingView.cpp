/*
 * Builds the form for the first camera, keeps m_camera in step with its controls, and either adds
 * that camera or records that the user left. Each edit goes through fieldChanged() and
 * readControls() to refresh(), which redraws messages and buttons from the stored state. Saving is
 * a chain of asynchronous steps: connection test, storing the camera, reloading go2rtc, finishing.
 * Two flags hold it together: m_isSaving keeps a second save from starting, and m_finished makes
 * late results and repeated exits do nothing.
 */
#include "OnboardingView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Config/RTSPURLBuilder.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/FormText.h"
#include "Features/Settings/OnvifDiscoverySheet.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraConnectionValidator.h"
#include "Services/CameraService.h"
#include "UI/Components/CameraIconPicker.h"
#include "UI/Components/FormStyle.h"
#include "UI/NotchTheme.h"

namespace {

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}

// build() has to come before refresh(), which writes to the labels and the button that build()
// creates. m_camera is filled even earlier, as the ID field and the icon picker take their first
// values from it.
OnboardingView::OnboardingView(Dependencies dependencies, std::function<void()> onFinished, QWidget* parent)
    : QWidget(parent)
    , m_deps(dependencies)
    , m_onFinished(std::move(onFinished))
    , m_camera(CameraFormRules::freshCamera(QStringLiteral("garagem")))
{
    setObjectName(QStringLiteral("onboardingView"));
    setFixedWidth(Width);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    build();
    refresh();
}

OnboardingView::~OnboardingView() = default;

// Lays out header, form and footer from top to bottom, and connects the controls only after all of
// them exist and hold their first values. Connected earlier, setChecked(true) on the toggle would
// run fieldChanged() and so readControls() on a form still half built.
void OnboardingView::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(FormStyle::Margin, FormStyle::Margin, FormStyle::Margin, FormStyle::Margin);
    headerColumn->setSpacing(8);
    auto* welcome = FormText::label(QStringLiteral("Bem-vindo ao Ostrel"), header);
    welcome->setFont(TextStyles::styled(welcome->font(), 22, QFont::DemiBold));
    auto* intro = FormText::label(
        QStringLiteral("Cadastre a primeira câmera IP. Você só precisa da URL RTSP da câmera na sua rede."), header,
        true);
    intro->setFont(TextStyles::styled(intro->font(), 13));
    FormText::setColor(intro, TextStyles::secondary(palette()));
    // What keeps the cameras offline right now (go2rtc not found, ...), with what to do about it.
    m_streamingNotice = FormText::message(header, SystemColors::orange());
    m_streamingNotice->setObjectName(QStringLiteral("streamingNotice"));
    headerColumn->addWidget(welcome);
    headerColumn->addWidget(intro);
    headerColumn->addWidget(m_streamingNotice);
    column->addWidget(header);
    column->addWidget(divider(this));

    auto* formBox = new QWidget(this);
    QFormLayout* form = FormStyle::fields(formBox);
    form->setContentsMargins(FormStyle::Margin, FormStyle::BlockSpacing, FormStyle::Margin, FormStyle::BlockSpacing);

    const auto field = [formBox](const QString& name, const QString& text) {
        auto* edit = new QLineEdit(text, formBox);
        edit->setObjectName(name);
        return edit;
    };
    m_idField = field(QStringLiteral("idField"), m_camera.id);
    m_idProblem = FormText::message(formBox, TextStyles::errorRed());
    m_idProblem->setObjectName(QStringLiteral("idProblem"));
    auto* idColumn = new QVBoxLayout;
    idColumn->setSpacing(2);
    idColumn->addWidget(m_idField);
    idColumn->addWidget(m_idProblem);
    form->addRow(QStringLiteral("ID (identificador do stream)"), idColumn);
    m_nameField = field(QStringLiteral("nameField"), QString());
    form->addRow(QStringLiteral("Nome"), m_nameField);
    m_locationField = field(QStringLiteral("locationField"), QString());
    form->addRow(QStringLiteral("Local"), m_locationField);
    m_iconPicker = new CameraIconPicker(formBox);
    m_iconPicker->setObjectName(QStringLiteral("iconPicker"));
    m_iconPicker->setIconKey(m_camera.icon);
    form->addRow(QStringLiteral("Ícone"), m_iconPicker);
    m_urlField = field(QStringLiteral("urlField"), QString());
    m_urlField->setPlaceholderText(QStringLiteral("rtsp://192.168.1.20:554/…"));
    form->addRow(QStringLiteral("URL RTSP"), m_urlField);
    m_userField = field(QStringLiteral("userField"), QString());
    form->addRow(QStringLiteral("Usuário"), m_userField);
    m_passwordField = field(QStringLiteral("passwordField"), QString());
    m_passwordField->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Senha"), m_passwordField);
    m_enabledToggle = new QCheckBox(QStringLiteral("Câmera habilitada"), formBox);
    m_enabledToggle->setObjectName(QStringLiteral("enabledToggle"));
    m_enabledToggle->setChecked(true);
    form->addRow(QString(), m_enabledToggle);
    auto* discoverButton = new QPushButton(QStringLiteral("Descobrir câmeras ONVIF…"), formBox);
    discoverButton->setObjectName(QStringLiteral("discoverButton"));
    discoverButton->setAutoDefault(false);
    form->addRow(QString(), discoverButton);
    m_errorLine = FormText::message(formBox, TextStyles::errorRed());
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    form->addRow(m_errorLine);
    column->addWidget(formBox);
    column->addWidget(divider(this));

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(FormStyle::Margin, FormStyle::Margin, FormStyle::Margin, FormStyle::Margin);
    QDialogButtonBox* buttons = FormStyle::buttons(footer);
    m_skipButton = new QPushButton(QStringLiteral("Agora não"), footer);
    m_skipButton->setObjectName(QStringLiteral("skipButton"));
    m_skipButton->setAutoDefault(false);
    m_saveButton = new QPushButton(QStringLiteral("Salvar e começar"), footer);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    buttons->addButton(m_skipButton, QDialogButtonBox::RejectRole);
    buttons->addButton(m_saveButton, QDialogButtonBox::AcceptRole);
    // Why "Salvar e começar" is not available yet, beside the buttons.
    m_saveHint = FormText::message(footer, TextStyles::secondary(palette()));
    m_saveHint->setObjectName(QStringLiteral("saveHint"));
    m_saveHint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The stretch of 1 gives the hint all the width the buttons leave, and its right alignment
    // keeps the text next to them.
    footerRow->addWidget(m_saveHint, 1);
    footerRow->addWidget(buttons);
    column->addWidget(footer);

    // textEdited fires only for the user's own typing, not for setText(), so filling a field from
    // code would neither clear an error nor update m_camera.
    for (QLineEdit* edit : { m_idField, m_nameField, m_locationField, m_urlField, m_userField, m_passwordField })
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { fieldChanged(edit); });
    connect(m_iconPicker, &CameraIconPicker::iconKeyChanged, this, [this] { fieldChanged(m_iconPicker); });
    connect(m_enabledToggle, &QCheckBox::toggled, this, [this] { fieldChanged(m_enabledToggle); });
    connect(m_skipButton, &QPushButton::clicked, this, &OnboardingView::skip);
    connect(m_saveButton, &QPushButton::clicked, this, &OnboardingView::save);
    connect(discoverButton, &QPushButton::clicked, this, &OnboardingView::discover);

    if (LocalRuntime* runtime = m_deps.runtime) {
        const auto showNotice = [this](const QString& text) {
            FormText::show(m_streamingNotice, text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        };
        // The signal reports only later changes, so the error the runtime already has is shown
        // once by hand. An empty text stands for no notice.
        showNotice(runtime->bootstrapError());
        connect(runtime, &LocalRuntime::bootstrapErrorChanged, this, showNotice);
    }
}

// Only a plain Escape leaves onboarding; with a modifier held it goes on to QWidget like other
// keys.
void OnboardingView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (event->modifiers() == Qt::NoModifier) {
            skip();
            return;
        }
        break;
    // The onboarding window is a plain QWidget, and it is QDialog that gives a default button its
    // Enter key, so the form clicks the button itself. The key is consumed even while the button
    // is disabled.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_saveButton->isEnabled())
            m_saveButton->click();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

// An empty m_errorFields ties the error to no field in particular, so any edit clears it.
// Otherwise only an edit of a listed field does: after a failed connection test, changing the name
// leaves the error standing, while changing the password removes it. The controls are read in
// either case, also during a save, which works on its own copy of the camera.
void OnboardingView::fieldChanged(QWidget* field)
{
    // An error about what was typed goes as soon as that is changed: it no longer describes the form.
    if (m_error && !m_isSaving && (m_errorFields.isEmpty() || m_errorFields.contains(field))) {
        m_error.reset();
        m_errorFields.clear();
    }
    readControls();
}

// Copies the text as typed; save() does the trimming. The password is left out of m_camera on
// purpose of use: save() reads it straight from its field.
void OnboardingView::readControls()
{
    m_camera.id = m_idField->text();
    m_camera.name = m_nameField->text();
    m_camera.location = m_locationField->text();
    m_camera.icon = m_iconPicker->iconKey();
    m_camera.rtspURL = m_urlField->text();
    // An empty field means no user name at all rather than an empty one.
    m_camera.username = m_userField->text().isEmpty() ? std::nullopt : std::optional<QString>(m_userField->text());
    m_camera.enabled = m_enabledToggle->isChecked();
    refresh();
}

// Both refresh(), for the button and its hint, and canSave(), for the check at the start of
// save(), ask here, so they follow one rule.
std::optional<QString> OnboardingView::saveBlocker() const
{
    return CameraFormRules::saveBlocker(m_camera, true);
}

bool OnboardingView::canSave() const
{
    return !saveBlocker();
}

// Derives everything it shows from m_camera, m_error and m_isSaving, so it can be called at any
// time and must be called after one of them changes.
void OnboardingView::refresh()
{
    // A blank ID gets no message under its field: two spaces trim to nothing and give nullopt,
    // while any other text is put to idProblem().
    FormText::show(m_idProblem,
        CameraFormRules::trimmed(m_camera.id).isEmpty() ? std::nullopt : CameraFormRules::idProblem(m_camera.id));
    FormText::show(m_errorLine, m_error);
    m_saveButton->setText(m_isSaving ? QStringLiteral("Testando conexão…") : QStringLiteral("Salvar e começar"));
    const std::optional<QString> blocker = saveBlocker();
    m_saveButton->setEnabled(!m_isSaving && !blocker);
    // Beside the disabled button: why it is disabled. A URL typed wrong is an error, a field still
    // empty only a hint.
    const bool urlWrong = CameraFormRules::blockedByTypedUrl(m_camera, true);
    FormText::setColor(m_saveHint, urlWrong ? TextStyles::errorRed() : TextStyles::secondary(palette()));
    // During a save the button's own text tells what is going on, so no reason is shown beside it.
    FormText::show(m_saveHint, m_isSaving ? std::nullopt : blocker);
}

// Ends a save attempt with an error and makes the form usable again. The fields given are those
// whose edit will clear the error; an empty list lets any edit do it.
void OnboardingView::fail(const QString& text, QList<QWidget*> fields)
{
    m_error = CameraFormRules::shownError(text);
    m_errorFields = std::move(fields);
    m_isSaving = false;
    refresh();
}

// Starts the chain that ends in fail() or finishCameraAdded(). The check at the top is needed
// although the button is disabled in the same cases, since it also holds for calls that do not
// come from the button.
void OnboardingView::save()
{
    if (m_isSaving || m_finished || !canSave())
        return;
    // Set before refresh(), which then disables the button for as long as the test and the storing
    // take.
    m_isSaving = true;
    m_error.reset();
    refresh();

    const RTSPURLBuilder::Components parsed = RTSPURLBuilder::parse(CameraFormRules::trimmed(m_camera.rtspURL));
    CameraConfig camera = m_camera;
    camera.id = CameraFormRules::trimmed(m_camera.id);
    camera.name = CameraFormRules::trimmed(m_camera.name);
    camera.location = CameraFormRules::trimmed(m_camera.location);
    camera.rtspURL = parsed.baseURL;
    // A user name inside the URL wins over the field: with ana in the URL and bia in the field,
    // the camera gets ana. An empty one in the URL leaves the field's value.
    if (parsed.username && !parsed.username->isEmpty())
        camera.username = parsed.username;
    // A camera entered by hand is stored without an ONVIF address or PTZ support, whatever
    // m_camera holds.
    camera.onvifDeviceURL.reset();
    camera.supportsPTZ = false;
    const QString typed = m_passwordField->text();
    // For the password the field wins and the URL's is only the fallback; with neither, it is an
    // empty string.
    const QString password = !typed.isEmpty() ? typed : parsed.password.value_or(QString());

    const QList<QWidget*> connectionFields { m_urlField, m_userField, m_passwordField };
    // This tests the base URL left after parsing, not the text as typed, so it can still fail
    // after canSave() has agreed.
    if (const auto problem = CameraFormRules::urlProblemReason(camera.rtspURL)) {
        fail(*problem, connectionFields);
        return;
    }
    // The callback carries its own copies of camera and password, so edits made during the test do
    // not change what is added. The user may also skip meanwhile; m_finished then stops the chain
    // before anything is stored.
    CameraConnectionValidator::validate(camera, password, this, [this, camera, password, connectionFields](auto outcome) {
        if (m_finished)
            return;
        if (!outcome.ok()) {
            fail(outcome.error().message(), connectionFields);
            return;
        }
        addCamera(camera, password);
    });
}

void OnboardingView::addCamera(const CameraConfig& camera, const QString& password)
{
    // The keyring may wait long (a locked one asks for its password): the camera service stores
    // the password off this thread while the form stays busy. From here on the add belongs to the
    // runtime: once the password is stored the camera is kept and go2rtc reloaded with it, also
    // when the window has gone meanwhile.
    LocalRuntime* runtime = m_deps.runtime;
    const QPointer<OnboardingView> self(this);
    // The runtime is the context of both callbacks because the work must outlast the view. Inside
    // them the view is reached only through self, which is checked first.
    runtime->cameraService()->add(camera, password, runtime, [self, runtime](CameraService::Outcome added) {
        if (!added.ok()) {
            if (self && !self->m_finished) {
                // A taken ID is recognised by its message text, so the service must report exactly
                // DuplicateIdText. The error then stays until the ID is edited; any other failure
                // goes with the next edit of any field.
                const bool idTaken = added.error().message() == CameraService::DuplicateIdText;
                self->fail(added.error().message(), idTaken ? QList<QWidget*> { self->m_idField } : QList<QWidget*> {});
            }
            return;
        }
        runtime->reloadGo2rtc(runtime, [self, runtime](LocalRuntime::Outcome reloaded) {
            if (!self || self->m_finished)
                return;
            // The camera is saved either way. A server that cannot start (go2rtc missing) is the
            // runtime's to report, in the panel and the settings; keeping the form open would only
            // offer to add the same camera again.
            if (!reloaded.ok() && reloaded.error().message() != runtime->bootstrapError())
                qWarning("%s", qUtf8Printable(CameraFormRules::shownError(reloaded.error().message())));
            self->finishCameraAdded();
            // The view is still there although finishing has closed its window: WA_DeleteOnClose
            // deletes through deleteLater(), once control is back in the event loop.
            self->m_isSaving = false;
        });
    });
}

// Reached from the form's own save and from the discovery sheet. m_finished is set first, so a
// second finish or a skip() set off by the calls below returns at once. m_onFinished comes last
// because it closes the window.
void OnboardingView::finishCameraAdded()
{
    if (m_finished)
        return;
    m_finished = true;
    AppSettings::shared().setValue(SettingsKeys::OnboardingSkipped, false);
    m_deps.runtime->setNeedsOnboarding(false);
    if (m_onFinished)
        m_onFinished();
}

// Also allowed while a save is running. A connection test still under way then ends without adding
// the camera, but an add already handed to the camera service goes on.
void OnboardingView::skip()
{
    if (m_finished)
        return;
    m_finished = true;
    AppSettings::shared().setValue(SettingsKeys::OnboardingSkipped, true);
    m_deps.runtime->setNeedsOnboarding(false);
    if (m_onFinished)
        m_onFinished();
}

// Does nothing while m_discoverySheet is set, after the form has finished, or without a discovery
// service.
void OnboardingView::discover()
{
    if (m_discoverySheet || m_finished || !m_deps.discovery)
        return;
    // The sheet's callback goes straight to finishCameraAdded(), past save() and addCamera(), so
    // whatever is typed in the form behind it is not used.
    auto* sheet = new OnvifDiscoverySheet(
        { m_deps.runtime, m_deps.discovery, m_deps.ptz, OnvifDiscoverySheet::ManualEntry::FormBehind },
        [self = QPointer<OnboardingView>(this)] {
            // After the sheet has closed itself.
            if (self)
                QTimer::singleShot(0, self, [self] {
                    if (self)
                        self->finishCameraAdded();
                });
        },
        window());
    m_discoverySheet = sheet;
    sheet->open();
}
