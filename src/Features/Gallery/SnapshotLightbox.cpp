#include "SnapshotLightbox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Common/WorkerThreads.h"
#include "Features/Gallery/GalleryModel.h"
#include "Services/ContextCallback.h"
#include "UI/Components/DialogWindow.h"
#include "UI/Components/FittedImageView.h"
#include "UI/Components/MediaTimeFormat.h"
#include "UI/Components/TextStyles.h"

SnapshotLightbox::SnapshotLightbox(const SnapshotRecord& snapshot, const QString& filePath, QWidget* parent)
    : QDialog(parent, DialogWindow::Flags)
    , m_snapshot(snapshot)
    , m_image(new FittedImageView(this))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(snapshot.cameraId);
    setMinimumSize(480, 360);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* camera = new QLabel(snapshot.cameraId, this);
    camera->setTextFormat(Qt::PlainText);
    camera->setFont(TextStyles::headline(font()));
    header->addWidget(camera);
    header->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Fechar"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    layout->addLayout(header);

    m_image->hide();
    layout->addWidget(m_image, 1);

    auto* time = new QLabel(MediaTimeFormat::dateAndTime(snapshot.createdAt), this);
    time->setFont(TextStyles::caption(font()));
    QPalette secondary = time->palette();
    secondary.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    time->setPalette(secondary);
    layout->addWidget(time, 0, Qt::AlignHCenter);

    const qreal dpr = devicePixelRatioF();
    ContextCallback<QImage> done(this, [this, dpr](QImage image) {
        m_loading = false;
        if (!image.isNull()) {
            image.setDevicePixelRatio(dpr);
            m_image->setImage(image);
            m_image->show();
            // Room for the whole image where the screen has it; less only shrinks it, never cuts it.
            QSize wanted = sizeHint();
            if (const QScreen* screen = this->screen())
                wanted = wanted.boundedTo(screen->availableGeometry().size() * 0.9);
            resize(wanted.expandedTo(minimumSize()).expandedTo(size()));
        }
        emit imageLoaded();
    });
    WorkerThreads::files().start([filePath, dpr, done] {
        done(GalleryModel::decodeScaled(filePath, (QSizeF(MaxImageSize) * dpr).toSize(), Qt::KeepAspectRatio));
    });
}

bool SnapshotLightbox::hasImage() const
{
    return m_image->hasImage();
}
