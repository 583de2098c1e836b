#include "OnvifDiscoverySheet.h"

#include <cmath>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Config/RTSPURLBuilder.h"
#include "Features/Settings/CameraFormRules.h"
#include "Features/Settings/FormText.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraConnectionValidator.h"
#include "Services/CameraService.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "UI/Components/DialogWindow.h"
#include "UI/Components/FormStyle.h"
#include "UI/NotchTheme.h"

namespace {

const QString ScanningText = QStringLiteral("WS-Discovery + varredura da rede local…");

// The highlight at a tenth of its strength over the list's base colour, opaque.
QColor selectionTint(const QPalette& palette)
{
    const QColor highlight = palette.color(QPalette::Highlight);
    const QColor base = palette.color(QPalette::Base);
    const auto mix = [](int over, int under) { return int(std::lround(over * 0.1 + under * 0.9)); };
    return QColor(
        mix(highlight.red(), base.red()), mix(highlight.green(), base.green()), mix(highlight.blue(), base.blue()));
}

QWidget* deviceRow(const OnvifDiscoveredDevice& device, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(6, 4, 6, 4);
    lines->setSpacing(2);
    auto* name = FormText::label(CameraFormRules::singleLine(device.name, 70), row);
    lines->addWidget(name);
    auto* host = FormText::label(CameraFormRules::singleLine(device.host, 70), row);
    host->setFont(TextStyles::caption(host->font()));
    FormText::setColor(host, TextStyles::secondary(row->palette()));
    lines->addWidget(host);
    if (device.requiresAuth) {
        auto* auth = FormText::label(QStringLiteral("Pode exigir autenticação"), row);
        auth->setFont(TextStyles::caption2(auth->font()));
        FormText::setColor(auth, SystemColors::orange());
        lines->addWidget(auth);
    }
    return row;
}

}

OnvifDiscoverySheet::OnvifDiscoverySheet(Services services, std::function<void()> onAdded, QWidget* parent)
    : QDialog(parent, DialogWindow::Flags)
    , m_services(services)
    , m_onAdded(std::move(onAdded))
{
    setObjectName(QStringLiteral("onvifDiscoverySheet"));
    setWindowTitle(QStringLiteral("Descobrir câmeras ONVIF"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(520, 520);

    QVBoxLayout* column = FormStyle::column(this);
    column->addWidget(FormStyle::title(QStringLiteral("Descobrir câmeras ONVIF"), this));

    auto* scanRow = new QHBoxLayout;
    m_scanButton = new QPushButton(QStringLiteral("Procurar na rede"), this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    m_scanButton->setAutoDefault(false);
    scanRow->addWidget(m_scanButton);
    m_status = FormText::label(QString(), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setFont(TextStyles::caption(m_status->font()));
    FormText::setColor(m_status, TextStyles::secondary(palette()));
    m_status->setWordWrap(true);
    scanRow->addWidget(m_status, 1);
    column->addLayout(scanRow);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("deviceList"));
    m_list->setMinimumHeight(160);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selection is a light tint of the desktop's highlight, so the row keeps its own colours
    // (the name, the dimmed host, the orange note) readable on it.
    QPalette listPalette = m_list->palette();
    for (const auto group : { QPalette::Active, QPalette::Inactive }) {
        listPalette.setColor(group, QPalette::Highlight, selectionTint(listPalette));
        listPalette.setColor(group, QPalette::HighlightedText, listPalette.color(QPalette::Text));
    }
    m_list->setPalette(listPalette);
    column->addWidget(m_list, 1);

    m_form = new QWidget(this);
    m_form->setObjectName(QStringLiteral("deviceForm"));
    QFormLayout* form = FormStyle::fields(m_form);
    m_idField = new QLineEdit(m_form);
    m_idField->setObjectName(QStringLiteral("idField"));
    m_idProblem = FormText::message(m_form, TextStyles::errorRed());
    m_idProblem->setObjectName(QStringLiteral("idProblem"));
    auto* idColumn = new QVBoxLayout;
    idColumn->setSpacing(2);
    idColumn->addWidget(m_idField);
    idColumn->addWidget(m_idProblem);
    form->addRow(QStringLiteral("ID"), idColumn);
    m_nameField = new QLineEdit(m_form);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    form->addRow(QStringLiteral("Nome"), m_nameField);
    m_userField = new QLineEdit(QStringLiteral("admin"), m_form);
    m_userField->setObjectName(QStringLiteral("userField"));
    form->addRow(QStringLiteral("Usuário ONVIF"), m_userField);
    m_passwordField = new QLineEdit(m_form);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Senha ONVIF"), m_passwordField);
    m_form->hide();
    column->addWidget(m_form);

    m_error = FormText::message(this, TextStyles::errorRed());
    m_error->setObjectName(QStringLiteral("error"));
    column->addWidget(m_error);

    QDialogButtonBox* buttons = FormStyle::buttons(this);
    m_cancelButton = new QPushButton(QStringLiteral("Cancelar"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setAutoDefault(false);
    buttons->addButton(m_cancelButton, QDialogButtonBox::RejectRole);
    m_addButton = new QPushButton(QStringLiteral("Adicionar"), this);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    m_addButton->setDefault(true);
    buttons->addButton(m_addButton, QDialogButtonBox::AcceptRole);
    column->addWidget(buttons);

    connect(m_scanButton, &QPushButton::clicked, this, &OnvifDiscoverySheet::scan);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_addButton, &QPushButton::clicked, this, &OnvifDiscoverySheet::addSelected);
    connect(m_idField, &QLineEdit::textChanged, this, &OnvifDiscoverySheet::refresh);
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (m_fillingList || !item)
            return;
        select(item->data(Qt::UserRole).toString());
    });
    refresh();
}

OnvifDiscoverySheet::~OnvifDiscoverySheet() = default;

QString OnvifDiscoverySheet::nothingFoundText(ManualEntry manualEntry)
{
    const QString nothing = QStringLiteral("Nenhuma câmera ONVIF encontrada. ");
    switch (manualEntry) {
    case ManualEntry::FormBehind:
        return nothing
            + QStringLiteral("Se a câmera só tem RTSP, clique em “Cancelar” e informe a URL RTSP no formulário.");
    case ManualEntry::AddCameraButton:
        break;
    }
    return nothing + QStringLiteral("Se a câmera só tem RTSP, use “Adicionar câmera”.");
}

void OnvifDiscoverySheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!m_scannedOnShow) {
        m_scannedOnShow = true;
        scan();
    }
}

void OnvifDiscoverySheet::done(int result)
{
    m_closed = true;
    QDialog::done(result);
}

QString OnvifDiscoverySheet::suggestedId(const OnvifDiscoveredDevice& device) const
{
    return CameraFormRules::suggestedId(device.host, m_services.runtime->cameraService()->document().cameras);
}

void OnvifDiscoverySheet::scan()
{
    if (m_isScanning || m_closed)
        return;
    m_isScanning = true;
    FormText::show(m_error, std::nullopt);
    m_status->setText(ScanningText);
    refresh();
    m_services.discovery->discover(ScanTimeoutSeconds, this, [this](QList<OnvifDiscoveredDevice> found) {
        if (m_closed)
            return;
        m_devices = found;
        m_status->setText(found.isEmpty() ? nothingFoundText(m_services.manualEntry)
                                          : QString::number(found.size()) + QStringLiteral(" dispositivo(s)."));
        m_isScanning = false;
        fillList();
        if (!m_selected && !found.isEmpty())
            select(found.first().endpointReference);
        refresh();
    });
}

void OnvifDiscoverySheet::fillList()
{
    m_fillingList = true;
    m_list->clear();
    for (const OnvifDiscoveredDevice& device : m_devices) {
        auto* item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, device.endpointReference);
        QWidget* row = deviceRow(device, m_list);
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
        if (m_selected && m_selected->endpointReference == device.endpointReference)
            m_list->setCurrentItem(item);
    }
    m_fillingList = false;
}

void OnvifDiscoverySheet::select(const QString& endpointReference)
{
    m_selected.reset();
    for (const OnvifDiscoveredDevice& device : m_devices) {
        if (device.endpointReference == endpointReference) {
            m_selected = device;
            break;
        }
    }
    if (m_selected) {
        m_nameField->setText(CameraFormRules::singleLine(m_selected->name, 200));
        m_idField->setText(suggestedId(*m_selected));
        m_fillingList = true;
        for (int row = 0; row < m_list->count(); ++row) {
            if (m_list->item(row)->data(Qt::UserRole).toString() == endpointReference)
                m_list->setCurrentRow(row);
        }
        m_fillingList = false;
    }
    refresh();
}

void OnvifDiscoverySheet::refresh()
{
    m_scanButton->setText(m_isScanning ? QStringLiteral("Procurando…") : QStringLiteral("Procurar na rede"));
    m_scanButton->setEnabled(!m_isScanning);
    m_status->setVisible(!m_status->text().isEmpty());
    m_form->setVisible(m_selected.has_value());
    const std::optional<QString> idProblem
        = m_selected ? CameraFormRules::idProblem(m_idField->text()) : std::optional<QString>();
    // An empty id is simply not there yet; the rule's text shows for ids that are typed wrong.
    FormText::show(m_idProblem, CameraFormRules::trimmed(m_idField->text()).isEmpty() ? std::nullopt : idProblem);
    m_addButton->setText(m_isResolving ? QStringLiteral("Testando conexão…") : QStringLiteral("Adicionar"));
    m_addButton->setEnabled(m_selected && !m_isResolving && !idProblem);
}

void OnvifDiscoverySheet::fail(const QString& text)
{
    if (m_closed)
        return;
    FormText::show(m_error, CameraFormRules::shownError(text));
    m_isResolving = false;
    refresh();
}

void OnvifDiscoverySheet::addSelected()
{
    if (!m_selected || m_isResolving || m_closed || CameraFormRules::idProblem(m_idField->text()))
        return;
    const OnvifDiscoveredDevice device = *m_selected;
    m_isResolving = true;
    FormText::show(m_error, std::nullopt);
    refresh();

    const QString user = CameraFormRules::trimmed(m_userField->text());
    const std::optional<QString> typedUser = user.isEmpty() ? std::nullopt : std::optional<QString>(user);
    const QString typedPassword = m_passwordField->text();
    const QString cameraId = CameraFormRules::trimmed(m_idField->text());
    const QString cameraName = CameraFormRules::trimmed(m_nameField->text());

    m_services.discovery->resolveStreamURI(device, typedUser, typedPassword, this,
        [this, device, typedUser, typedPassword, cameraId, cameraName](
            OnvifDiscoveryService::StreamURIResult resolved) {
            if (m_closed)
                return;
            if (!resolved.ok()) {
                fail(resolved.error().message());
                return;
            }
            const RTSPURLBuilder::Components parsed = RTSPURLBuilder::parse(resolved.value());
            if (const auto problem = CameraFormRules::urlProblem(parsed.baseURL)) {
                fail(QStringLiteral("Câmera não retornou URL RTSP."));
                return;
            }
            const std::optional<QString> cameraUser = parsed.username ? parsed.username : typedUser;
            const QString cameraPassword = parsed.password ? *parsed.password : typedPassword;

            CameraConfig camera = CameraFormRules::freshCamera(cameraId);
            camera.name = cameraName.isEmpty() ? CameraFormRules::singleLine(device.name, 200) : cameraName;
            camera.location = device.host;
            camera.rtspURL = parsed.baseURL;
            camera.username = cameraUser;
            camera.onvifDeviceURL = device.deviceServiceURL.toString();

            const auto validateAndAdd = [this, cameraPassword](CameraConfig camera) {
                CameraConnectionValidator::validate(
                    camera, cameraPassword, this, [this, camera, cameraPassword](auto outcome) {
                        if (m_closed)
                            return;
                        if (!outcome.ok()) {
                            fail(outcome.error().message());
                            return;
                        }
                        addCamera(camera, cameraPassword);
                    });
            };

            if (!m_services.ptz) {
                validateAndAdd(camera);
                return;
            }
            m_services.ptz->probeSupportsPTZ(device.deviceServiceURL, typedUser, typedPassword, this,
                [this, camera, validateAndAdd](bool supported) mutable {
                    if (m_closed)
                        return;
                    camera.supportsPTZ = supported;
                    validateAndAdd(camera);
                });
        });
}

void OnvifDiscoverySheet::addCamera(const CameraConfig& camera, const QString& password)
{
    // The keyring may wait long (a locked one asks for its password): the camera service stores
    // the password off this thread while "Adicionar" stays busy. From here on the add belongs to
    // the runtime: once the password is stored the camera is kept, go2rtc is reloaded with it and
    // `onAdded` runs, also when the sheet has been closed meanwhile.
    LocalRuntime* runtime = m_services.runtime;
    const QPointer<OnvifDiscoverySheet> self(this);
    runtime->cameraService()->add(
        camera, password, runtime, [self, runtime, onAdded = m_onAdded](CameraService::Outcome added) {
            if (!added.ok()) {
                if (self)
                    self->fail(added.error().message());
                return;
            }
            runtime->reloadGo2rtc(runtime, [self, onAdded](LocalRuntime::Outcome reloaded) {
                const bool open = self && !self->m_closed;
                if (!reloaded.ok()) {
                    if (open)
                        self->fail(reloaded.error().message());
                    return;
                }
                if (onAdded)
                    onAdded();
                if (open) {
                    self->m_isResolving = false;
                    self->accept();
                }
            });
        });
}
