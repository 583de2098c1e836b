#pragma once

#include <memory>

#include <QSettings>

// The application's own settings store (the desktop counterpart of the standard user defaults).
namespace AppSettings {
std::unique_ptr<QSettings> create();
}
