#include "WebEngineLoader.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QWidget>
#include <QWindow>

#include "Features/Live/RemadeWindowCover.h"

QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {

Q_LOGGING_CATEGORY(lcWebEngine, "ostrel.webengine")

struct LoaderState
{
    bool tried = false;
    CreateWebRTCPageFunction entry = nullptr;
};

LoaderState& state()
{
    static LoaderState loader;
    return loader;
}

// Installed: <prefix>/bin/ostrel and <prefix>/lib/ostrel/libostrel-webrtc.so; else the build tree.
QStringList candidates()
{
    QStringList paths;
    paths.append(QDir(QCoreApplication::applicationDirPath())
                     .absoluteFilePath(QStringLiteral("../lib/ostrel/libostrel-webrtc.so")));
#ifdef OSTREL_WEBRTC_LIBRARY_BUILD_PATH
    paths.append(QStringLiteral(OSTREL_WEBRTC_LIBRARY_BUILD_PATH));
#endif
    return paths;
}

const char LateShareAttributeWarning[]
    = "Attribute Qt::AA_ShareOpenGLContexts must be set before QCoreApplication is created.";

QtMessageHandler previousHandler = nullptr;

void dropLateShareAttributeWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message == QLatin1String(LateShareAttributeWarning))
        return;
    previousHandler(type, context, message);
}

// The attribute tells Qt's OpenGL widgets (the web view's among them) to keep their resources
// when they move to another window, which the shared context of prepareSharedOpenGL() allows. Qt
// warns when it is set after the application object exists, as it must be here for the web engine
// to load late; the warning is about that shared context, which this process has just made itself,
// so that one line is dropped while the attribute is set (other messages pass on).
void setShareAttributeQuietly()
{
    previousHandler = qInstallMessageHandler(dropLateShareAttributeWarning);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(previousHandler);
}

// What the web engine sets up itself when it is loaded before the application object: the OpenGL
// context its pages share with the widgets. Made here, just before the library comes in, so the
// OpenGL stack too is loaded only now.
void prepareSharedOpenGL()
{
    if (qt_gl_global_share_context() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
    setShareAttributeQuietly();
}

const QString OpenGLChildName = QStringLiteral("webEngineOpenGLSurface");

QString blockerHere()
{
    return WebEngineLoader::blocker(::geteuid() == 0, qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
}

} // namespace

QString WebEngineLoader::blocker(bool runsAsRoot, bool sandboxSwitchSet)
{
    if (runsAsRoot && !sandboxSwitchSet) {
        return QStringLiteral("running as root: the web engine does not start with its sandbox as root "
                              "(QTWEBENGINE_DISABLE_SANDBOX=1 runs it without); the live player uses HLS "
                              "and talk-back is unavailable");
    }
    return {};
}

QByteArray WebEngineLoader::chromiumFlags(const QByteArray& userFlags, bool sandboxSwitchSet)
{
    QByteArray flags = userFlags.trimmed();
    const bool sandboxed = !sandboxSwitchSet && !flags.split(' ').contains(QByteArrayLiteral("--no-sandbox"));
    QList<QByteArray> ours { QByteArrayLiteral("--allow-loopback-in-peer-connection"),
        QByteArrayLiteral("--disable-features=WebRtcHideLocalIpsWithMdns") };
    if (!sandboxed)
        ours.append(QByteArrayLiteral("--no-zygote"));
    for (const QByteArray& flag : std::as_const(ours)) {
        if (!flags.split(' ').contains(flag))
            flags += (flags.isEmpty() ? "" : " ") + flag;
    }
    return flags;
}

CreateWebRTCPageFunction WebEngineLoader::entry()
{
    LoaderState& loader = state();
    if (loader.tried)
        return loader.entry;
    loader.tried = true;

    const QString why = blockerHere();
    if (!why.isEmpty()) {
        qCWarning(lcWebEngine, "%s", qPrintable(why));
        return nullptr;
    }
    QStringList failures;
    for (const QString& path : candidates()) {
        if (!QFileInfo::exists(path))
            continue;
        prepareSharedOpenGL();
        QLibrary library(path);
        if (!library.load()) {
            failures.append(library.errorString());
            continue;
        }
        loader.entry = reinterpret_cast<CreateWebRTCPageFunction>(library.resolve(CreateWebRTCPageSymbol));
        if (loader.entry)
            return loader.entry;
        failures.append(path + QStringLiteral(": no entry point"));
    }
    qCWarning(lcWebEngine, "the live player's web page library is unavailable (%s); the live player uses HLS",
        qPrintable(failures.isEmpty() ? candidates().join(QStringLiteral(", ")) + QStringLiteral(" not found")
                                      : failures.join(QStringLiteral("; "))));
    return nullptr;
}

bool WebEngineLoader::needsOpenGLWindow(QWidget* window)
{
    if (!window || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return false;
    if (state().tried ? !state().entry : !blockerHere().isEmpty())
        return false; // no web view will come: the window stays as it is
    if (window->findChild<QOpenGLWidget*>(OpenGLChildName, Qt::FindDirectChildrenOnly))
        return false;
    const QWindow* handle = window->windowHandle();
    return !handle || handle->surfaceType() == QSurface::RasterSurface;
}

void WebEngineLoader::switchToOpenGL(QWidget* window)
{
    if (!needsOpenGLWindow(window))
        return;
    prepareSharedOpenGL();
    // A shown window is remade here: what it showed stays on the screen until the new one is drawn.
    auto* cover = new RemadeWindowCover(window);
    auto* surface = new QOpenGLWidget(window);
    surface->setObjectName(OpenGLChildName);
    surface->setAttribute(Qt::WA_DontShowOnScreen);
    surface->hide();
    cover->removeOnceDrawn();
}

bool WebEngineLoader::isLoaded()
{
    return state().entry != nullptr;
}
