#include "EmptyStateView.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/Components/TextStyles.h"

namespace {

// Freedesktop names for the few symbols the panel shows.
QIcon symbolIcon(const QString& symbol)
{
    if (symbol == QLatin1String("photo"))
        return QIcon::fromTheme(
            QStringLiteral("image-x-generic-symbolic"), QIcon::fromTheme(QStringLiteral("image-x-generic")));
    return QIcon::fromTheme(symbol);
}

}

EmptyStateView::EmptyStateView(const QString& symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent)
    , m_title(title)
{
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TextStyles::styled(font(), 17, QFont::Bold));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* text = new QLabel(description, this);
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    QPalette secondary = text->palette();
    secondary.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    text->setPalette(secondary);
    layout->addWidget(text);
    layout->addStretch(1);
}
