#pragma once

#include <QWidget>

// The product wordmark: the white image on a dark theme, the dark one on a light theme, chosen
// at each paint so a theme switch shows at the next redraw. Its height is 1.15 x size; the width
// follows the image. It emits clicked() when tapped, for screens that make it a way home.
class BrandWordmark : public QWidget {
    Q_OBJECT
public:
    explicit BrandWordmark(qreal size = 22, QWidget *parent = nullptr);

    // The resource path of the image for the current theme.
    static QString imagePath();
    // The images' shared aspect ratio (width / height).
    static qreal aspectRatio();

    qreal size() const { return m_size; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    qreal m_size;
    bool m_pressed = false;
};

// Makes the wordmark images reachable; called by everything that shows them.
void initAssets();
