#include "HeapTrim.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace HeapTrim {

void mapLargeBlocks()
{
#ifdef __GLIBC__
    // Setting it also stops the library from moving it (and the trim threshold with it).
    ::mallopt(M_MMAP_THRESHOLD, OwnMappingBytes);
#endif
}

void soon(int delayMs)
{
#ifdef __GLIBC__
    static QPointer<QTimer> timer;
    if (!timer) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        timer = new QTimer(app);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] { ::malloc_trim(0); });
    }
    timer->start(delayMs);
#else
    Q_UNUSED(delayMs);
#endif
}

}
