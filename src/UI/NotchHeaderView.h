#pragma once

#include <functional>

#include <QAbstractButton>
#include <QWidget>

// One of the header's round icon buttons: a glyph in a 28 x 28 circle, no chrome.
class NotchIconButton final : public QAbstractButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchIconButton)

public:
    NotchIconButton(QString symbol, qreal weight, QWidget* parent = nullptr);
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_weight;
};

// The expanded panel's header: the mark and "Ostrel" on the left; on the right the settings button
// and the button that closes the panel.
class NotchHeaderView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchHeaderView)

public:
    explicit NotchHeaderView(QWidget* parent = nullptr);

    NotchIconButton* settingsButton() const { return m_settings; }
    NotchIconButton* collapseButton() const { return m_collapse; }

    // What the settings button opens (the settings window, or brings it to the front); set once by
    // the application entry.
    static void setOpenSettingsHandler(std::function<void()> handler);

private:
    NotchIconButton* m_settings = nullptr;
    NotchIconButton* m_collapse = nullptr;
};
