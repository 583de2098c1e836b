#include "FormStyle.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

namespace FormStyle {

namespace {

void styleGrid(QFormLayout* form)
{
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setHorizontalSpacing(LabelSpacing);
    form->setVerticalSpacing(RowSpacing);
}

}

QVBoxLayout* column(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(Margin, Margin, Margin, Margin);
    layout->setSpacing(BlockSpacing);
    return layout;
}

QFormLayout* fields(QWidget* parent)
{
    auto* form = new QFormLayout(parent);
    if (parent)
        form->setContentsMargins(0, 0, 0, 0);
    styleGrid(form);
    return form;
}

void styleSection(QLayout* layout)
{
    layout->setContentsMargins(SectionMargin, SectionMargin, SectionMargin, SectionMargin);
    if (auto* form = qobject_cast<QFormLayout*>(layout))
        styleGrid(form);
    else
        layout->setSpacing(RowSpacing);
}

QLabel* title(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(TextStyles::headline(label->font()));
    return label;
}

QLabel* footer(const QString& text, QWidget* parent)
{
    return SettingsForm::secondaryText(text, parent, true);
}

QDialogButtonBox* buttons(QWidget* parent)
{
    auto* box = new QDialogButtonBox(parent);
    box->setObjectName(QStringLiteral("formButtons"));
    return box;
}

}
