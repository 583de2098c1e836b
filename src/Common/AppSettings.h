#pragma once

#include <memory>

#include <QSettings>
#include <QString>
#include <QVariant>

// The application's own settings store (the desktop counterpart of the standard user defaults).
namespace AppSettings {

// A QSettings of its own over the store, made private on first use. Each call builds a QSettings
// and touches the files' modes: for the rare places that need the object itself; everything read
// often goes through shared().
std::unique_ptr<QSettings> create();

// The process's one settings object, for the paths read often (the recorder, the monitors, the
// camera list, the grid): no QSettings is built and no file touched per read. It may be used from
// any thread. What any QSettings of this process writes to the store is seen by the next read at
// once (Qt shares one copy of the file per process); a write through here reaches the file at once.
class Store
{
public:
    virtual ~Store() = default;
    virtual QVariant value(const QString& key, const QVariant& defaultValue = {}) const = 0;
    virtual bool contains(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
};
Store& shared();

// Opens the shared object anew: after QSettings::setPath() (tests only).
void reopenShared();

}
