#pragma once

#include "Platform/LoginItemService.h"

// A login-item record for tests: the status is whatever the test sets, registering moves it to
// `statusAfterRegister`, and each call is counted.
class FakeLoginItemService final : public LoginItemService
{
public:
    Status status() const override { return m_status; }
    Result<void> registerItem() override
    {
        ++registerCalls;
        if (!failure.isEmpty())
            return Error(failure);
        m_status = statusAfterRegister;
        return {};
    }
    Result<void> unregisterItem() override
    {
        ++unregisterCalls;
        if (!failure.isEmpty())
            return Error(failure);
        m_status = Status::NotRegistered;
        return {};
    }
    QString settingsLocation() const override { return QStringLiteral("/tmp/autostart"); }

    void setStatus(Status status) { m_status = status; }

    Status statusAfterRegister = Status::Enabled;
    QString failure;
    int registerCalls = 0;
    int unregisterCalls = 0;

private:
    Status m_status = Status::NotRegistered;
};
