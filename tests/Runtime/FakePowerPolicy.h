#pragma once

#include "Platform/FakePowerSources.h"
#include "Services/PowerAwareStreamingPolicy.h"

// The power policy the runtime's loops consult, over fake sources the test drives
// (lock->announce(true), ...). The policy owns the sources.
struct FakePowerPolicy
{
    FakeBatteryStateSource* battery = new FakeBatteryStateSource;
    FakePowerProfileSource* profile = new FakePowerProfileSource;
    FakeScreenLockSource* lock = new FakeScreenLockSource;
    FakeSleepSource* sleep = new FakeSleepSource;
    PowerAwareStreamingPolicy policy { PowerAwareStreamingPolicy::Sources { battery, profile, lock, sleep } };
};
