#pragma once

#include <QComboBox>

// The choice of a camera's icon key ("car", "sofa", "door", "camera", "house"): each entry shows
// its symbol and a Portuguese name, and stores the key. A key outside the list (hand-edited
// cameras.json) is kept as an extra entry under its own text, so opening and saving changes nothing.
class CameraIconPicker final : public QComboBox
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraIconPicker)

public:
    explicit CameraIconPicker(QWidget* parent = nullptr);

    // The Portuguese name of a key ("car" → "Carro"); an unknown key is its own name.
    static QString displayName(const QString& key);

    QString iconKey() const;
    void setIconKey(const QString& key);

signals:
    void iconKeyChanged(const QString& key);
};
