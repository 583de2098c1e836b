#pragma once

#include <QImage>
#include <QString>

#include "Config/CameraConfig.h"
#include "Data/CameraStatus.h"

// One tile of the live grid, a plain value: the grid's view model keeps a list of these in display
// order and hands the whole list to WidgetPublisher::publishFromTiles() after every refresh. It
// lives here, beside the services, because the widget publisher reads it and services never
// include the grid's widgets.
struct LiveGridTile
{
    // The camera's id.
    QString id;
    CameraConfig camera;
    // The last frame the tile shows; null before the first frame. A refresh whose fetch fails
    // leaves the previous image in place.
    QImage image;
    CameraStatus status = CameraStatus::Offline;
    // Failed refreshes in a row; the tile turns offline after two.
    int failCount = 0;
};
