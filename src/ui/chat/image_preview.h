#pragma once

#include <QDialog>
#include <QImage>

class QToolButton;

// The full-window preview of an attached image: over a black barrier at 88 % opacity, fitted and
// centred, panned by dragging and zoomed with the wheel. A tap on the image area or the close
// button closes it. Opened with open(), never exec().
class ImagePreview : public QDialog {
    Q_OBJECT
public:
    ImagePreview(const QImage &image, QWidget *over);
    QToolButton *closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QRectF imageRect() const;

    QImage m_image;
    QToolButton *m_close = nullptr;
    double m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_pressAt;
    QPointF m_panAtPress;
    bool m_dragged = false;
};
