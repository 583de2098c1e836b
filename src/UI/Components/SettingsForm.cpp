#include "SettingsForm.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "UI/Components/FormStyle.h"
#include "UI/Components/TextStyles.h"

namespace SettingsForm {

QVBoxLayout* scrollingPage(QWidget* tab)
{
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(tab);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    QVBoxLayout* layout = FormStyle::column(page);
    // A footer sits close under its section; sections stand apart.
    layout->setSpacing(FormStyle::RowSpacing);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    return layout;
}

QGroupBox* section(QVBoxLayout* page, const QString& header, const QString& footer)
{
    QWidget* parent = page->parentWidget();
    auto* box = new QGroupBox(header, parent);
    // Sections stand apart; the footer follows its section closely.
    if (page->count() > 0)
        page->addSpacing(FormStyle::BlockSpacing - FormStyle::RowSpacing);
    page->addWidget(box);
    if (!footer.isEmpty())
        page->addWidget(secondaryText(footer, parent, true));
    return box;
}

QFormLayout* sectionFields(QVBoxLayout* page, const QString& header, const QString& footer)
{
    auto* form = new QFormLayout(section(page, header, footer));
    FormStyle::styleSection(form);
    return form;
}

QVBoxLayout* sectionColumn(QVBoxLayout* page, const QString& header, const QString& footer)
{
    auto* column = new QVBoxLayout(section(page, header, footer));
    FormStyle::styleSection(column);
    return column;
}

QSize naturalSize(QWidget* tab)
{
    const auto* scroll = tab->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scroll || !scroll->widget())
        return tab->sizeHint();
    QSize size = scroll->widget()->sizeHint();
    // Room for the vertical bar keeps a page that fits from ever wrapping differently.
    size.rwidth() += 2 * scroll->frameWidth();
    size.rheight() += 2 * scroll->frameWidth();
    return size;
}

QLabel* secondaryText(const QString& text, QWidget* parent, bool caption)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (caption)
        label->setFont(TextStyles::caption(label->font()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TextStyles::secondary(palette));
    label->setPalette(palette);
    return label;
}

QLabel* errorText(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::caption(label->font()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TextStyles::errorRed());
    label->setPalette(palette);
    label->hide();
    return label;
}

}
