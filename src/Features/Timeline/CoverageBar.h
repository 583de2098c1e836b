#pragma once

#include <QDate>
#include <QWidget>

#include "Data/RecordingRecord.h"

// A 10-point bar over the 24 hours of a day with one mark per recorded segment.
class CoverageBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CoverageBar)

public:
    explicit CoverageBar(QWidget* parent = nullptr);
    void setRecordings(const QList<RecordingRecord>& recordings, const QDate& date);
    QSize sizeHint() const override { return { 200, 10 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<RecordingRecord> m_recordings;
    QDate m_date;
};
