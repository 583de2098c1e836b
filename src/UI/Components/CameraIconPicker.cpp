#include "CameraIconPicker.h"

#include "Config/CameraConfig.h"
#include "UI/SymbolIcons.h"

CameraIconPicker::CameraIconPicker(QWidget* parent)
    : QComboBox(parent)
{
    const QColor symbolColor = palette().color(QPalette::Text);
    for (const QString& key : CameraConfig::icons)
        addItem(SymbolIcons::icon(key, symbolColor), displayName(key), key);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { emit iconKeyChanged(iconKey()); });
}

QString CameraIconPicker::displayName(const QString& key)
{
    if (key == QLatin1String("car"))
        return QStringLiteral("Carro");
    if (key == QLatin1String("sofa"))
        return QStringLiteral("Sofá");
    if (key == QLatin1String("door"))
        return QStringLiteral("Porta");
    if (key == QLatin1String("camera"))
        return QStringLiteral("Câmera");
    if (key == QLatin1String("house"))
        return QStringLiteral("Casa");
    return key;
}

QString CameraIconPicker::iconKey() const
{
    return currentData().toString();
}

void CameraIconPicker::setIconKey(const QString& key)
{
    int index = findData(key);
    if (index < 0) {
        addItem(displayName(key), key);
        index = count() - 1;
    }
    setCurrentIndex(index);
}
