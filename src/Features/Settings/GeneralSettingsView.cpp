#include "GeneralSettingsView.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Common/WorkerThreads.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "MenuBar/HotkeyManager.h"
#include "MenuBar/LaunchAtLoginService.h"
#include "MenuBar/MenuBarController.h"
#include "Modules/ModuleRegistry.h"
#include "Services/CameraService.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/RecordingRetention.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

namespace {

QFormLayout* section(QVBoxLayout* page, const QString& header, const QString& footer)
{
    return SettingsForm::sectionFields(page, header, footer);
}

void purgeThroughLibrary(int days)
{
    // Deleting a day's recordings is file work: off the UI thread. A database that cannot be
    // opened keeps the new value and purges nothing.
    WorkerThreads::database().start([days] {
        auto queue = AppDatabase::shared();
        if (!queue.ok())
            return;
        (void)MediaRepository(queue.value()).purgeRecordingsOlderThan(days);
    });
}

}

GeneralSettingsView::GeneralSettingsView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m_dependencies(std::move(dependencies))
{
    if (!m_dependencies.purgeRecordings)
        m_dependencies.purgeRecordings = purgeThroughLibrary;

    QVBoxLayout* page = SettingsForm::scrollingPage(this);
    QWidget* pageWidget = page->parentWidget();

    // Start-up. Desktop login items need no approval, so the approval hint never shows here.
    auto* startup = section(page, QStringLiteral("Inicialização"),
        QStringLiteral(
            "O Ostrel sobe em segundo plano (sem janela nem entrada na barra de tarefas) junto com a sessão."));
    m_launchAtLogin = new QCheckBox(QStringLiteral("Abrir ao iniciar sessão"), pageWidget);
    startup->addRow(m_launchAtLogin);
    m_launchError = SettingsForm::errorText(pageWidget);
    startup->addRow(m_launchError);

    auto* menuBar = section(page, QStringLiteral("Bandeja do sistema"),
        QStringLiteral(
            "O ícone na bandeja do sistema é um atalho confiável para abrir o grid, mesmo quando a borda de "
            "cima da tela está ocupada. A Drop Area permite arrastar snapshots para o gerenciador de arquivos "
            "ou e\u2011mail."));
    m_showMenuBar = new QCheckBox(QStringLiteral("Mostrar ícone na bandeja do sistema"), pageWidget);
    menuBar->addRow(m_showMenuBar);
    // Screens here have no notch (no top safe-area inset, no areas beside a camera housing).
    auto* notch = new QLabel(QStringLiteral("Não (o painel abre na borda de cima)"), pageWidget);
    menuBar->addRow(QStringLiteral("Notch na tela principal"), notch);
    m_showDropArea = new QCheckBox(QStringLiteral("Mostrar Drop Area no painel"), pageWidget);
    menuBar->addRow(m_showDropArea);

    auto* shortcuts = section(page, QStringLiteral("Atalhos globais"),
        QStringLiteral("Snapshot e clipe usam a câmera aberta no player; senão, a primeira câmera permitida."));
    const QList<std::pair<QString, QString>> recorders {
        { QStringLiteral("Abrir/fechar grid"), HotkeyManager::ToggleGrid },
        { QStringLiteral("Snapshot"), HotkeyManager::Snapshot }, { QStringLiteral("Clipe (15s)"), HotkeyManager::Clip }
    };
    for (const auto& [label, name] : recorders) {
        auto* recorder = new QKeySequenceEdit(pageWidget);
        recorder->setClearButtonEnabled(true);
        auto* error = SettingsForm::errorText(pageWidget);
        if (m_dependencies.hotkeys) {
            recorder->setKeySequence(m_dependencies.hotkeys->shortcut(name));
            error->setText(m_dependencies.hotkeys->grabError(name));
            error->setVisible(!error->text().isEmpty());
            connect(recorder, &QKeySequenceEdit::editingFinished, this, [this, recorder, error, name = name] {
                const auto stored = m_dependencies.hotkeys->setShortcut(name, recorder->keySequence());
                if (!stored) {
                    error->setText(stored.error().message());
                    error->show();
                }
            });
            connect(m_dependencies.hotkeys, &HotkeyManager::grabErrorChanged, this,
                [error, name = name](const QString& changed, const QString& text) {
                    if (changed != name)
                        return;
                    error->setText(text);
                    error->setVisible(!text.isEmpty());
                });
        } else {
            recorder->setEnabled(false);
        }
        shortcuts->addRow(label, recorder);
        shortcuts->addRow(error);
        m_recorders.append({ name, recorder });
        m_recorderErrors.append({ name, error });
    }

    auto* recording = section(page, QStringLiteral("Gravação"),
        QStringLiteral("Segmentos de 60s por câmera habilitada. O scrubber fica em Ajustes → Timeline."));
    m_recording = new QCheckBox(QStringLiteral("Gravação contínua (mini-NVR)"), pageWidget);
    recording->addRow(m_recording);
    m_retention = new QSpinBox(pageWidget);
    m_retention->setRange(1, 90);
    m_retentionLabel = new QLabel(pageWidget);
    recording->addRow(m_retentionLabel, m_retention);

    auto* energy = section(page, QStringLiteral("Energia"),
        QStringLiteral("Em bateria o refresh do grid/motion fica mais lento; no perfil de energia “Economia de "
                       "energia” ainda mais. A gravação contínua só pausa com a tela bloqueada."));
    m_batterySaver = new QCheckBox(QStringLiteral("Economizar bateria"), pageWidget);
    energy->addRow(m_batterySaver);
    m_pauseOnLock = new QCheckBox(QStringLiteral("Pausar streams com tela bloqueada"), pageWidget);
    energy->addRow(m_pauseOnLock);
    m_refresh = new QSpinBox(pageWidget);
    m_refresh->setRange(2, 60);
    m_refresh->setValue(8);
    m_refresh->setPrefix(QStringLiteral("Refresh do grid: "));
    m_refresh->setSuffix(QStringLiteral("s"));
    energy->addRow(m_refresh);
    m_powerStatus = new QLabel(pageWidget);
    QPalette secondary = m_powerStatus->palette();
    secondary.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    m_powerStatus->setPalette(secondary);
    energy->addRow(QStringLiteral("Estado"), m_powerStatus);
    page->addStretch(1);

    // Enter and leaving the box.
    connect(m_retention, &QSpinBox::editingFinished, this, &GeneralSettingsView::commitRetention);

    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing)
            setLaunchAtLogin(on);
    });
    connect(m_showMenuBar, &QCheckBox::toggled, this, [this](bool on) {
        if (m_dependencies.bus)
            MenuBarController::setMenuBarEnabled(on, *m_dependencies.bus);
    });
    connect(m_showDropArea, &QCheckBox::toggled, this,
        [this](bool on) { NotchPanelPreferences::setShowDropArea(on, m_dependencies.bus); });
    connect(m_recording, &QCheckBox::toggled, this, [this](bool on) {
        if (m_dependencies.bus)
            RecordingRetention::setContinuousRecordingEnabled(on, *m_dependencies.bus);
    });
    connect(m_retention, &QSpinBox::valueChanged, this, [this](int days) {
        m_retentionLabel->setText(retentionLabel(days));
        if (m_refreshing)
            return;
        // Typing "14" over "7" passes through "1": nothing is stored (and so nothing purged, here or
        // by the recorder after a segment) until the edit ends.
        m_retentionEdited = true;
    });
    const auto storeSwitch = [this](const QString& key, bool on) {
        AppSettings::shared().setValue(key, on);
        if (m_dependencies.powerPolicy)
            m_dependencies.powerPolicy->announceSwitchesChanged();
    };
    connect(m_batterySaver, &QCheckBox::toggled, this,
        [storeSwitch](bool on) { storeSwitch(SettingsKeys::BatterySaverEnabled, on); });
    connect(m_pauseOnLock, &QCheckBox::toggled, this,
        [storeSwitch](bool on) { storeSwitch(SettingsKeys::PauseOnLockEnabled, on); });
    connect(m_refresh, &QSpinBox::valueChanged, this, &GeneralSettingsView::refreshChanged);
    if (m_dependencies.powerPolicy) {
        for (auto signal : { &PowerAwareStreamingPolicy::isOnBatteryChanged,
                 &PowerAwareStreamingPolicy::isLowPowerModeChanged, &PowerAwareStreamingPolicy::isScreenLockedChanged })
            connect(m_dependencies.powerPolicy, signal, this, &GeneralSettingsView::updatePowerStatus);
        connect(m_dependencies.powerPolicy, &PowerAwareStreamingPolicy::switchesChanged, this, [this] {
            const QSignalBlocker battery(m_batterySaver);
            const QSignalBlocker lock(m_pauseOnLock);
            m_batterySaver->setChecked(PowerAwareStreamingPolicy::batterySaverEnabled());
            m_pauseOnLock->setChecked(PowerAwareStreamingPolicy::pauseOnLockEnabled());
        });
    }
    appearRefresh();
}

QString GeneralSettingsView::powerStatusLabel(bool onBattery, bool lowPower, bool screenLocked)
{
    QStringList parts { onBattery ? QStringLiteral("Bateria") : QStringLiteral("AC") };
    if (lowPower)
        parts.append(QStringLiteral("Economia de energia"));
    if (screenLocked)
        parts.append(QStringLiteral("Tela bloqueada"));
    return parts.join(QStringLiteral(" · "));
}

QString GeneralSettingsView::retentionLabel(int days)
{
    return QStringLiteral("Retenção: ") + QString::number(days) + QStringLiteral(" dia")
        + (days == 1 ? QString() : QStringLiteral("s"));
}

int GeneralSettingsView::refreshSecondsFor(qint64 refreshSnapshotMs)
{
    return refreshSnapshotMs >= 2000 ? int(std::min<qint64>(refreshSnapshotMs / 1000, 60)) : 2;
}

QKeySequenceEdit* GeneralSettingsView::shortcutRecorder(const QString& name) const
{
    for (const auto& [recorderName, recorder] : m_recorders) {
        if (recorderName == name)
            return recorder;
    }
    return nullptr;
}

QLabel* GeneralSettingsView::shortcutError(const QString& name) const
{
    for (const auto& [errorName, error] : m_recorderErrors) {
        if (errorName == name)
            return error;
    }
    return nullptr;
}

GeneralSettingsView::~GeneralSettingsView()
{
    if (m_retentionEdited)
        commitRetention();
}

void GeneralSettingsView::commitRetention()
{
    if (!std::exchange(m_retentionEdited, false))
        return;
    const int days = m_retention->value();
    if (days == RecordingRetention::retentionDays())
        return;
    RecordingRetention::setRetentionDays(days);
    m_dependencies.purgeRecordings(RecordingRetention::retentionDays());
}

void GeneralSettingsView::hideEvent(QHideEvent* event)
{
    // Closing the window or going to another tab ends the edit: what the box shows is the value
    // chosen.
    commitRetention();
    QWidget::hideEvent(event);
}

void GeneralSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    appearRefresh();
}

void GeneralSettingsView::appearRefresh()
{
    {
        // What is stored is shown; none of these writes anything back.
        m_refreshing = true;
        const QSignalBlocker menu(m_showMenuBar);
        const QSignalBlocker drop(m_showDropArea);
        const QSignalBlocker recording(m_recording);
        const QSignalBlocker battery(m_batterySaver);
        const QSignalBlocker lock(m_pauseOnLock);
        m_showMenuBar->setChecked(MenuBarController::isMenuBarEnabled());
        m_launchAtLogin->setChecked(LaunchAtLoginService::isEnabled(m_dependencies.loginItems));
        m_recording->setChecked(RecordingRetention::continuousRecordingEnabled());
        m_retention->setValue(RecordingRetention::retentionDays());
        m_retentionLabel->setText(retentionLabel(m_retention->value()));
        m_showDropArea->setChecked(NotchPanelPreferences::showDropArea());
        m_batterySaver->setChecked(PowerAwareStreamingPolicy::batterySaverEnabled());
        m_pauseOnLock->setChecked(PowerAwareStreamingPolicy::pauseOnLockEnabled());
        m_refreshing = false;
    }
    // The refresh interval is different: a stored value that is no whole number of seconds (or
    // under 2 s) is written back as the stepper shows it.
    if (m_dependencies.cameraService)
        m_refresh->setValue(refreshSecondsFor(m_dependencies.cameraService->document().settings.refreshSnapshotMs));
    updatePowerStatus();
}

void GeneralSettingsView::setLaunchAtLogin(bool enabled)
{
    const auto result = LaunchAtLoginService::setEnabled(enabled, m_dependencies.loginItems);
    const QSignalBlocker blocker(m_launchAtLogin);
    if (result) {
        m_launchAtLogin->setChecked(result.value());
        m_launchError->hide();
    } else {
        m_launchAtLogin->setChecked(LaunchAtLoginService::isEnabled(m_dependencies.loginItems));
        m_launchError->setText(result.error().message());
        m_launchError->show();
    }
}

void GeneralSettingsView::refreshChanged(int seconds)
{
    if (!m_dependencies.cameraService)
        return;
    const qint64 ms = std::max<qint64>(qint64(seconds) * 1000, 2000);
    CamerasDocument document = m_dependencies.cameraService->document();
    document.settings.refreshSnapshotMs = ms;
    m_dependencies.cameraService->setDocument(document);
    // A failed save keeps the value in memory; the grid uses it all the same. Written off the UI
    // thread (go2rtc.yaml is rendered with the cameras' passwords).
    m_dependencies.cameraService->save(this, [](CameraService::Outcome) { });
}

void GeneralSettingsView::updatePowerStatus()
{
    const PowerAwareStreamingPolicy* policy = m_dependencies.powerPolicy;
    m_powerStatus->setText(policy
            ? powerStatusLabel(policy->isOnBattery(), policy->isLowPowerMode(), policy->isScreenLocked())
            : powerStatusLabel(false, false, false));
}
