#include "TcpPortProbe.h"

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QByteArray>

namespace TcpPortProbe {

bool isListening(quint16 port)
{
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    const QByteArray service = QByteArray::number(port);
    addrinfo* addresses = nullptr;
    if (::getaddrinfo("127.0.0.1", service.constData(), &hints, &addresses) != 0 || !addresses)
        return false;

    bool listening = false;
    const int fd = ::socket(addresses->ai_family, addresses->ai_socktype | SOCK_CLOEXEC, addresses->ai_protocol);
    if (fd >= 0) {
        // Linux bounds a blocking connect by the send time-out; the receive time-out is set too so
        // that nothing about this socket can block longer.
        timeval limit = {};
        limit.tv_sec = 0;
        limit.tv_usec = TimeoutMicroseconds;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        listening = ::connect(fd, addresses->ai_addr, addresses->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return listening;
}

}
