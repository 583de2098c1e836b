#pragma once

#include <QWidget>

// The standard panel for missing content: a large symbol, a title and a description, centred.
class EmptyStateView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyStateView)

public:
    EmptyStateView(const QString& symbol, const QString& title, const QString& description, QWidget* parent = nullptr);
    QString title() const { return m_title; }

private:
    QString m_title;
};
