/*
 * Keeps one instance for the process, built at first use.
 */
#include "ActiveCameraStore.h"

ActiveCameraStore& ActiveCameraStore::shared()
{
    static ActiveCameraStore instance;
    return instance;
}
