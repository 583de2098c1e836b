#include "DropAreaModule.h"

#include "Common/EventBus.h"
#include "Modules/DropAreaModuleView.h"

DropAreaModule::DropAreaModule(QPointer<EventBus> bus)
    : m_bus(std::move(bus))
{ }

QWidget* DropAreaModule::makeView(QWidget* parent) const
{
    auto* view = new DropAreaModuleView(MediaRepository(), m_bus, parent);
    view->setObjectName(Id);
    return view;
}
