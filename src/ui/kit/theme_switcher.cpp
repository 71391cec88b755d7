#include "ui/kit/theme_switcher.h"

#include <QApplication>
#include <QBackingStore>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

#include <cstring>

namespace {

// A still picture of a window's old look, laid over the window while it fades out.
class FadeCover : public QWidget {
public:
    FadeCover(QWidget *window, QImage shot) : QWidget(window), m_shot(std::move(shot))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        raise();
        show();
    }

    void setOpacity(qreal opacity)
    {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setOpacity(m_opacity);
        p.drawImage(0, 0, m_shot);
    }

private:
    QImage m_shot;
    qreal m_opacity = 1.0;
};

} // namespace

Brightness theme::resolveBrightness(ThemeMode mode, platform::ColorScheme desktop, const QPalette &platformPalette)
{
    switch (mode) {
    case ThemeMode::light:
        return Brightness::Light;
    case ThemeMode::dark:
        return Brightness::Dark;
    case ThemeMode::system:
        break;
    }
    if (desktop == platform::ColorScheme::Dark)
        return Brightness::Dark;
    if (desktop == platform::ColorScheme::Light)
        return Brightness::Light;
    const QColor window = platformPalette.color(QPalette::Active, QPalette::Window);
    const QColor text = platformPalette.color(QPalette::Active, QPalette::WindowText);
    // A dark window behind light text is a dark desktop theme.
    return window.lightnessF() < text.lightnessF() && window.lightnessF() < 0.5 ? Brightness::Dark : Brightness::Light;
}

ThemeSwitcher::ThemeSwitcher(QObject *parent, bool watchDesktop) : QObject(parent)
{
    if (watchDesktop) {
        m_watcher = new platform::ColorSchemeWatcher(this);
        m_desktop = m_watcher->scheme();
        connect(m_watcher, &platform::ColorSchemeWatcher::schemeChanged, this,
                [this](platform::ColorScheme scheme) { setDesktopScheme(scheme); });
    }
}

ThemeSwitcher::~ThemeSwitcher()
{
    endFade();
}

Brightness ThemeSwitcher::brightness() const
{
    return theme::resolveBrightness(m_mode, m_desktop, theme::platformPalette());
}

void ThemeSwitcher::setMode(ThemeMode mode)
{
    if (mode == m_mode && m_applied)
        return;
    m_mode = mode;
    update(true);
}

void ThemeSwitcher::setDesktopScheme(platform::ColorScheme scheme)
{
    if (scheme == m_desktop)
        return;
    m_desktop = scheme;
    if (m_mode == ThemeMode::system && m_applied)
        update(true);
}

void ThemeSwitcher::applyNow()
{
    endFade();
    m_applied.reset();
    update(false);
}

void ThemeSwitcher::update(bool animate)
{
    const Brightness target = brightness();
    if (m_applied == target)
        return;
    const bool fade = animate && m_applied.has_value() && m_transitionMs > 0;
    m_applied = target;
    if (fade)
        startFade(); // pictures of the old look first, then the new theme under them
    theme::apply(theme::build(target));
    Q_EMIT themeChanged();
}

void ThemeSwitcher::startFade()
{
    QList<QPointer<QWidget>> covers;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->width() <= 0 || window->height() <= 0)
            continue;
        const Qt::WindowType type = window->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen)
            continue;
        // The picture includes a cover still fading from a change a moment ago, so a second
        // change goes on from what is on the screen.
        covers.append(new FadeCover(window, pictureOf(window)));
    }
    endFade();
    if (covers.isEmpty())
        return;
    m_covers = covers;
    m_fade = new QVariantAnimation(this);
    m_fade->setStartValue(1.0);
    m_fade->setEndValue(0.0);
    m_fade->setDuration(m_transitionMs);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        for (const QPointer<QWidget> &cover : std::as_const(m_covers)) {
            if (cover)
                static_cast<FadeCover *>(cover.data())->setOpacity(value.toReal());
        }
    });
    connect(m_fade, &QVariantAnimation::finished, this, &ThemeSwitcher::endFade);
    m_fade->start();
}

QImage ThemeSwitcher::pictureOf(QWidget *window)
{
    // A raster window keeps its last frame in its backing store: copying it costs a memory copy,
    // where grab() paints every widget of the window again (tens of milliseconds with a long
    // chat). The copy is deep, so that the next paint into the store leaves it as it was.
    // Paints still pending (a cover fading from a change a moment ago) go into the store first:
    // only what changed is painted.
    QCoreApplication::sendPostedEvents(window, QEvent::UpdateRequest);
    QBackingStore *store = window->backingStore();
    QPaintDevice *device = store ? store->paintDevice() : nullptr;
    const QImage *frame = device && device->devType() == QInternal::Image ? static_cast<const QImage *>(device)
                                                                          : nullptr;
    if (!frame || frame->isNull() || frame->size() != window->size() * window->devicePixelRatioF())
        return window->grab().toImage();
    for (auto it = m_pictures.begin(); it != m_pictures.end();) {
        if (!QApplication::topLevelWidgets().contains(it.key()))
            it = m_pictures.erase(it); // a window that went away
        else
            ++it;
    }
    QImage &picture = m_pictures[window];
    if (picture.size() != frame->size() || picture.format() != frame->format()
        || picture.bytesPerLine() != frame->bytesPerLine()) {
        picture = frame->copy();
    } else {
        // bits() detaches from a cover of the last change that may still hold it.
        std::memcpy(picture.bits(), frame->constBits(), size_t(frame->sizeInBytes()));
    }
    picture.setDevicePixelRatio(window->devicePixelRatioF());
    return picture;
}

void ThemeSwitcher::endFade()
{
    if (m_fade) {
        QVariantAnimation *fade = m_fade;
        m_fade = nullptr;
        fade->disconnect(this);
        fade->stop();
        fade->deleteLater();
    }
    for (const QPointer<QWidget> &cover : std::as_const(m_covers)) {
        if (cover)
            delete cover.data();
    }
    m_covers.clear();
}
