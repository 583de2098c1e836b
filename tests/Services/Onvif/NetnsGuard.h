#pragma once

#include <QNetworkInterface>

// Tests that bind well-known ports on many loopback addresses, or send multicast, run only in
// a network namespace of their own (the NETNS option): there the only interface is "lo".
inline bool inPrivateNetworkNamespace()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    return interfaces.size() == 1 && interfaces.first().name() == QLatin1String("lo");
}
