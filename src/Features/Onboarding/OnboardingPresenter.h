#pragma once

#include <QPointer>
#include <QWidget>

class LocalRuntime;
class OnboardingView;
class OnvifDiscoveryService;
class OnvifPTZService;

// The first-run window: titled "Ostrel", 520 × 560, neither resizable nor minimisable, its frame
// kept in the settings under "OstrelOnboarding", above every other window of Ostrel (the panel and
// picture-in-picture windows stay on top of other programs, and this window must not hide under
// them). Closing it counts as leaving onboarding (the skipped flag is stored and the runtime hub
// stops asking for it), except when Ostrel itself is quitting: then it opens again at the next start.
class OnboardingWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnboardingWindow)

public:
    static inline const QString FrameKey = QStringLiteral("OstrelOnboarding");
    // Its width; its height is the form's (no empty band under the buttons).
    static constexpr int ContentWidth = 520;

    explicit OnboardingWindow(QWidget* parent = nullptr);

    OnboardingView* form() const { return m_form; }
    void setForm(OnboardingView* form);

signals:
    // The window is about to close (close button, Escape's "Agora não", the form's finish).
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    OnboardingView* m_form = nullptr;
};

// Shows the first-run window while the runtime hub says onboarding is needed: at start-up when the
// bootstrap found no camera, and when the empty grid's "Configurar câmera" asks for it. At most
// one window exists; asking again brings it to the front. Main thread only.
class OnboardingPresenter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnboardingPresenter)

public:
    struct Dependencies
    {
        LocalRuntime* runtime = nullptr; // required
        OnvifDiscoveryService* discovery = nullptr;
        OnvifPTZService* ptz = nullptr;
    };

    // The application's presenter, set once by the application entry.
    static OnboardingPresenter* shared();
    static void setShared(OnboardingPresenter* presenter);

    explicit OnboardingPresenter(Dependencies dependencies, QObject* parent = nullptr);
    ~OnboardingPresenter() override;

    // Shows the window (or fronts the open one) when onboarding is needed; otherwise nothing.
    void presentIfNeeded();

    OnboardingWindow* window() const { return m_window; }

    // Ostrel is quitting: a window closed from now on is not the user leaving onboarding. Called
    // by the entry's shutdown; a quit by any other path is seen by the presenter itself.
    void applicationWillTerminate() { m_terminating = true; }

signals:
    // The window was shown (true) or has closed (false).
    void windowShownChanged(bool shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowClosing();

    Dependencies m_deps;
    QPointer<OnboardingWindow> m_window;
    bool m_terminating = false;
};
