#pragma once

#include <QString>

#include "Common/Result.h"

// The desktop's record that starts Ostrel when the user logs in. On Linux: an XDG autostart entry.
class LoginItemService
{
public:
    enum class Status { NotRegistered, Enabled, RequiresApproval, NotFound };

    virtual ~LoginItemService() = default;

    virtual Status status() const = 0;
    virtual Result<void> registerItem() = 0;
    virtual Result<void> unregisterItem() = 0;
    // Where the user reviews login items (a folder or settings page), for the desktop to open.
    virtual QString settingsLocation() const = 0;
};
