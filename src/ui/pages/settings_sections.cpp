/*
 * Builds the parts of the settings page drawn here: a small painted status icon, the
 * capability-check section tied to SovereigntyStore, and the MCP server section tied to McpStore.
 * The capability section writes each user edit straight to its store and re-reads its switches
 * when the store reports a change. McpSection rebuilds its rows from the store's server list
 * whenever the store changes, and queues that rebuild. Every store task it starts goes through
 * runAction, which emits actionFinished once the task ends, if the section still exists. Adding a
 * server opens a preset dialog and then either picks a folder for the preset or opens a custom
 * dialog; each step is an awaited coroutine that checks after every wait whether the section is
 * still alive.
 */
#include "ui/pages/settings_sections.h"

#include "chat/chat_prompts.h"
#include "chat/settings_rules.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/sovereignty.h"
#include "services/mcp/mcp_store.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/field_label.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/start_align.h"
#include "ui/kit/theme.h"
#include "ui/kit/toggle_switch.h"
#include "ui/pages/page_dialog.h"

#include <QCoroSignal>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// The icon colour for a connected server. It is not drawn as is: rebuild passes it through
// readableOn against the page background first.
const QColor kGreen(0xFF2E7D32);

// Word-wrapped, muted label. Plain text format means a server name or other text from a store is
// shown literally and never parsed as rich text.
QLabel *mutedLabel(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    theme::setTone(label, TextTone::Muted);
    return label;
}

// One line of text cut with an ellipsis where the room ends; the whole text is its accessible
// name and tooltip.
class ElidedLabel : public QWidget {
public:
    // The Ignored horizontal policy lets the layout give this widget less width than its text
    // needs, which is what makes paintEvent elide. Its height stays fixed to one line.
    ElidedLabel(const QString &text, QFont font, QWidget *parent) : QWidget(parent), m_text(text)
    {
        setFont(font);
        setAccessibleName(text);
        setToolTip(text);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    QString text() const { return m_text; }
    // 80 px wide by one line plus 2 px. The minimum matches the hint, so the row never squeezes
    // the line vertically.
    QSize sizeHint() const override { return {80, fontMetrics().height() + 2}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(theme::current().bx.muted);
        // Commands and paths read left to right in either language, from the row's start edge.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // Forcing the painter to left-to-right keeps a path from being reordered.
        // Qt::AlignAbsolute then makes AlignRight mean the physical right edge, which is the row's
        // start in a right-to-left layout.
        p.setLayoutDirection(Qt::LeftToRight);
        // Cuts the text to the current width. A path wider than, say, 200 px ends in "…", while
        // the tooltip and accessible name keep the full text.
        const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
        p.drawText(rect(), int(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft)), shown);
    }

private:
    QString m_text;
};

// A title with its muted description, and a switch at the end.
QWidget *switchRow(QWidget *parent, QLabel **title, QLabel **desc, ToggleSwitch *toggle)
{
    // The title and description are created here and handed back through the out-pointers, so the
    // caller can set their text later in retranslate. The caller creates the toggle and it is
    // reparented into the row. A stretch of 1 on the text column pushes the switch to the end of
    // the row.
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    *title = new QLabel(row);
    (*title)->setWordWrap(true);
    *desc = mutedLabel(row, QString());
    texts->addWidget(*title);
    texts->addWidget(*desc);
    h->addLayout(texts, 1);
    toggle->setParent(row);
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// A preset of the add dialog: its name over a one-line description.
class PresetRow : public QPushButton {
public:
    // The labels ignore mouse events, so a click anywhere on the row reaches the button
    // underneath.
    PresetRow(const QString &title, const QString &subtitle, QWidget *parent) : QPushButton(parent)
    {
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        setCursor(Qt::PointingHandCursor);
        auto *v = new QVBoxLayout(this);
        v->setContentsMargins(12, 6, 12, 6);
        v->setSpacing(0);
        auto *name = new QLabel(title, this);
        name->setTextFormat(Qt::PlainText);
        QFont f = name->font();
        f.setWeight(QFont::DemiBold);
        name->setFont(f);
        auto *sub = new QLabel(this);
        sub->setTextFormat(Qt::PlainText);
        // The subtitle is cut to 340 px at construction and is not re-elided on resize.
        sub->setText(sub->fontMetrics().elidedText(subtitle, Qt::ElideRight, 340));
        theme::setTone(sub, TextTone::Muted);
        for (QLabel *l : {name, sub}) {
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            v->addWidget(l);
        }
        // The custom row passes an empty subtitle, so only its name shows.
        sub->setVisible(!subtitle.isEmpty());
        // The height comes from the two-label layout plus 4 px. The stylesheet zeroes the button
        // padding so the layout margins alone space the content.
        setMinimumHeight(v->sizeHint().height() + 4);
        setStyleSheet(QStringLiteral("QPushButton { padding: 0px; }"));
    }
};

} // namespace

// ---- StatusIcon

StatusIcon::StatusIcon(QWidget *parent) : QWidget(parent), m_color(theme::current().bx.muted)
{
    // Fixed at 16×16 and starting in the theme's muted colour.
    setFixedSize(16, 16);
}

// Stores the kind and colour, then schedules a repaint. Nothing is drawn until the next paint
// event.
void StatusIcon::setKind(Kind kind, const QColor &color)
{
    m_kind = kind;
    m_color = color;
    update();
}

void StatusIcon::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Insets the drawing box by 1 px on each side, giving 14×14 at (1,1). This keeps antialiased
    // edges inside the widget.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    switch (m_kind) {
    // A filled disc in the given colour with a white tick on top.
    case Kind::check: {
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(box.left() + 3.5, box.center().y() + 0.2);
        tick.lineTo(box.left() + 6.2, box.bottom() - 4);
        tick.lineTo(box.right() - 3.2, box.top() + 4.2);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        break;
    }
    // Top and bottom bars joined by two crossing diagonals, all in the given colour.
    case Kind::hourglass: {
        p.setPen(QPen(m_color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const qreal l = box.left() + 2.5, r = box.right() - 2.5, t = box.top() + 1, b = box.bottom() - 1;
        p.drawLine(QPointF(l, t), QPointF(r, t));
        p.drawLine(QPointF(l, b), QPointF(r, b));
        QPainterPath glass;
        glass.moveTo(l + 1, t);
        glass.lineTo(r - 1, b);
        glass.moveTo(r - 1, t);
        glass.lineTo(l + 1, b);
        p.drawPath(glass);
        break;
    }
    // An outlined circle with two vertical bars 4 px apart, each 6 px tall.
    case Kind::paused: {
        p.setPen(QPen(m_color, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
        const QPointF c = box.center();
        p.drawLine(QPointF(c.x() - 2, c.y() - 3), QPointF(c.x() - 2, c.y() + 3));
        p.drawLine(QPointF(c.x() + 2, c.y() - 3), QPointF(c.x() + 2, c.y() + 3));
        break;
    }
    // A filled triangle with a white stroke and dot inside it.
    case Kind::warning: {
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top());
        triangle.lineTo(box.right(), box.bottom());
        triangle.lineTo(box.left(), box.bottom());
        triangle.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawPath(triangle);
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(box.center().x(), box.top() + 5), QPointF(box.center().x(), box.bottom() - 4.5));
        p.drawPoint(QPointF(box.center().x(), box.bottom() - 2));
        break;
    }
    }
}

// ---- SovereigntySection

SovereigntySection::SovereigntySection(SovereigntyStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("sovereigntySection"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    // The switches are created without a parent; switchRow reparents each one into its row.
    m_enforce = new ToggleSwitch;
    m_enforce->setObjectName(QStringLiteral("enforceCapSwitch"));
    m_unsigned = new ToggleSwitch;
    m_unsigned->setObjectName(QStringLiteral("allowUnsignedSwitch"));
    v->addWidget(switchRow(this, &m_enforceTitle, &m_enforceDesc, m_enforce));
    v->addWidget(switchRow(this, &m_unsignedTitle, &m_unsignedDesc, m_unsigned));

    m_pin = new QLineEdit(this);
    m_pin->setObjectName(QStringLiteral("pinnedKeyField"));
    // Read once: afterwards the field shows what the user types, which the store keeps trimmed.
    m_pin->setText(store ? store->pinnedKeyId() : QString());
    m_pinLabel = new FieldLabel(QString(), m_pin, this);
    m_pinNote = mutedLabel(this, QStringLiteral("pinnedKeyNote"));
    v->addSpacing(6);
    v->addWidget(m_pinLabel);
    v->addWidget(m_pin);
    v->addWidget(m_pinNote);

    // clicked fires only on user action, never on setChecked. Because of that, refresh updating
    // the switch does not write the value back to the store.
    connect(m_enforce, &QAbstractButton::clicked, this, [this](bool on) {
        if (m_store)
            m_store->setEnforceCap(on);
    });
    connect(m_unsigned, &QAbstractButton::clicked, this, [this](bool on) {
        if (m_store)
            m_store->setAllowUnsignedDev(on);
    });
    // textEdited, unlike textChanged, ignores the initial setText above. Each keystroke the user
    // makes is stored as it is typed.
    connect(m_pin, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_store)
            m_store->setPinnedKeyId(text);
    });
    // With no store, no connection is made, and refresh returns early, so the switches keep their
    // defaults.
    if (store)
        connect(store, &SovereigntyStore::changed, this, &SovereigntySection::refresh);
    // Sets all the texts and ends by calling refresh, which gives the switches their first state
    // from the store.
    retranslate();
}

// Copies the two flags from the store. It never touches the pin field, which is read only once in
// the constructor.
void SovereigntySection::refresh()
{
    if (!m_store)
        return;
    m_enforce->setChecked(m_store->enforceCap());
    m_unsigned->setChecked(m_store->allowUnsignedDev());
    // Without the capability check the exemption means nothing: shown, kept, not switchable.
    m_unsigned->setEnabled(m_store->enforceCap());
}

// Sets each visible text and accessible text from the current language, then re-reads the store
// through refresh.
void SovereigntySection::retranslate()
{
    m_enforceTitle->setText(L10nX::tr("enforce_cap"));
    m_enforceDesc->setText(L10nX::tr("enforce_cap_desc"));
    m_enforce->setAccessibleName(L10nX::tr("enforce_cap"));
    m_enforce->setAccessibleDescription(L10nX::tr("enforce_cap_desc"));
    m_unsignedTitle->setText(L10nX::tr("allow_unsigned"));
    m_unsignedDesc->setText(L10nX::tr("allow_unsigned_desc"));
    m_unsigned->setAccessibleName(L10nX::tr("allow_unsigned"));
    m_unsigned->setAccessibleDescription(L10nX::tr("allow_unsigned_desc"));
    m_pinLabel->setLabelText(L10nX::tr("pinned_keyid"));
    m_pin->setAccessibleName(L10nX::tr("pinned_keyid"));
    m_pin->setPlaceholderText(L10nX::tr("pinned_keyid_hint"));
    m_pinNote->setText(L10nX::tr("pinned_keyid_desc"));
    refresh();
}

// ---- McpSection

McpSection::McpSection(McpStore *store, ChatPrompts *prompts, QWidget *parent)
    : QWidget(parent), m_store(store), m_prompts(prompts)
{
    setObjectName(QStringLiteral("mcpSection"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    m_desc = mutedLabel(this, QStringLiteral("mcpDesc"));
    m_none = mutedLabel(this, QStringLiteral("mcpNone"));
    m_rows = new QWidget(this);
    m_rows->setObjectName(QStringLiteral("mcpRows"));
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(4);
    v->addWidget(m_desc);
    v->addWidget(m_none);
    v->addWidget(m_rows);

    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("mcpFooter"));
    auto *h = new QHBoxLayout(footer);
    h->setContentsMargins(0, 4, 0, 0);
    h->setSpacing(8);
    // The ring is kept in m_busy and cast back to BusyRing wherever its colour or its texts are
    // set.
    auto *ring = new BusyRing(footer);
    ring->setColor(theme::current().scheme.primary);
    m_busy = ring;
    m_footer = new QLabel(footer);
    m_footer->setObjectName(QStringLiteral("mcpFooterText"));
    theme::setTone(m_footer, TextTone::Muted);
    m_reconnect = new QPushButton(footer);
    m_reconnect->setObjectName(QStringLiteral("mcpReconnect"));
    m_reconnect->setCursor(Qt::PointingHandCursor);
    m_addButton = new QPushButton(footer);
    m_addButton->setObjectName(QStringLiteral("mcpAdd"));
    m_addButton->setCursor(Qt::PointingHandCursor);
    theme::setVariant(m_addButton, ButtonVariant::Filled);
    h->addWidget(m_busy);
    h->addWidget(m_footer);
    h->addStretch(1);
    h->addWidget(m_reconnect);
    h->addWidget(m_addButton);
    v->addWidget(footer);

    // Runs the store's reconnect task through runAction, so actionFinished follows once it ends.
    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        if (m_store) {
            auto pass = m_store->reconnect();
            async::spawn(runAction(std::move(pass)));
        }
    });
    connect(m_addButton, &QPushButton::clicked, this, &McpSection::add);
    // Several changes that arrive before the event loop runs produce a single queued rebuild. The
    // queueing also keeps a row from being torn down inside the handler of its own switch or
    // delete button.
    if (store)
        connect(store, &McpStore::changed, this, [this] {
            // A switch or a delete button may be the sender: rows are rebuilt after its signal.
            if (m_rebuildQueued)
                return;
            m_rebuildQueued = true;
            QMetaObject::invokeMethod(this, &McpSection::rebuild, Qt::QueuedConnection);
        });
    retranslate();
}

// Recolours the reconnect icon for the current theme as well as setting texts. It then rebuilds
// the rows, which also refreshes the footer.
void McpSection::retranslate()
{
    m_desc->setText(L10nX::tr("mcp_desc"));
    m_none->setText(L10nX::tr("mcp_none"));
    m_reconnect->setText(L10nX::tr("reconnect"));
    m_reconnect->setIcon(glyphs::icon(Glyph::Refresh, theme::accentText(theme::current()), 16));
    m_reconnect->setAccessibleName(L10nX::tr("reconnect"));
    m_addButton->setText(QStringLiteral("+  ") + L10nX::tr("add_server"));
    m_addButton->setAccessibleName(L10nX::tr("add_server"));
    static_cast<BusyRing *>(m_busy)->retranslate();
    rebuild();
}

// The flag is cleared first, so a change signalled during or after this rebuild queues another
// one. Each old row is hidden at once, and deleted later because it may still be inside its own
// click handler.
void McpSection::rebuild()
{
    m_rebuildQueued = false;
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // With no store, the list is empty: the "none" label shows and the rows container is hidden.
    const QList<McpServerConfig> servers = m_store ? m_store->servers() : QList<McpServerConfig>();
    m_none->setVisible(servers.isEmpty());
    m_rows->setVisible(!servers.isEmpty());
    const ThemeData &t = theme::current();
    for (const McpServerConfig &server : servers) {
        const QString name = server.name;
        const settings_rules::McpRow view =
            settings_rules::mcpRow(server, m_store->manager() ? m_store->manager()->statusOf(name) : QString());
        auto *row = new QWidget(m_rows);
        row->setObjectName(QStringLiteral("mcpRow_") + name);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 4, 0, 4);
        h->setSpacing(10);
        auto *icon = new StatusIcon(row);
        icon->setObjectName(QStringLiteral("mcpStatusIcon"));
        using Icon = settings_rules::McpRow::Icon;
        // connected maps to a check, waiting to an hourglass, and anything else to paused. Only
        // the check gets green, adjusted by readableOn to large-text contrast against the page
        // background; the others use the muted colour.
        icon->setKind(view.icon == Icon::connected ? StatusIcon::Kind::check
                      : view.icon == Icon::waiting ? StatusIcon::Kind::hourglass
                                                   : StatusIcon::Kind::paused,
                      view.icon == Icon::connected ? theme::readableOn(kGreen, t.pageBackground, theme::kLargeContrast)
                                                   : t.bx.muted);
        h->addWidget(icon, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *title = new QLabel(name, row);
        title->setObjectName(QStringLiteral("mcpName"));
        title->setTextFormat(Qt::PlainText);
        QFont semi = title->font();
        semi.setWeight(QFont::DemiBold);
        title->setFont(semi);
        // A Latin name would align left by its own direction; it stands at the row's start.
        title->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute
                            | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
        // The detail line uses the 12-point code font and is elided to the row's width.
        auto *detail = new ElidedLabel(view.detail, t.codeFont(12), row);
        detail->setObjectName(QStringLiteral("mcpDetail"));
        texts->addWidget(title);
        texts->addWidget(detail);
        h->addLayout(texts, 1);
        auto *toggle = new ToggleSwitch(row);
        toggle->setObjectName(QStringLiteral("mcpToggle"));
        toggle->setChecked(server.enabled);
        toggle->setAccessibleName(name);
        toggle->setAccessibleDescription(view.status);
        h->addWidget(toggle, 0, Qt::AlignVCenter);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("mcpRemove"));
        remove->setIcon(glyphs::icon(Glyph::Trash, t.bx.muted, 16));
        remove->setIconSize(QSize(16, 16));
        remove->setFixedSize(30, 30);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setFocusPolicy(Qt::StrongFocus);
        remove->setToolTip(L10nX::tr("remove"));
        remove->setAccessibleName(L10nX::tr("remove") + QLatin1Char(' ') + name);
        h->addWidget(remove, 0, Qt::AlignVCenter);
        // Each lambda captures the server's name by value, so toggle and remove act on that name
        // and not on a row index.
        connect(toggle, &QAbstractButton::clicked, this, [this, name](bool on) {
            if (!m_store)
                return;
            auto change = m_store->toggle(name, on);
            async::spawn(runAction(std::move(change)));
        });
        connect(remove, &QToolButton::clicked, this, [this, name] {
            if (!m_store)
                return;
            auto change = m_store->remove(name);
            async::spawn(runAction(std::move(change)));
        });
        m_rowsLayout->addWidget(row);
    }
    // Runs after every row exists, so the new labels are included.
    start_align::alignLabels(this);
    refreshFooter();
}

// The busy ring shows only while the store is connecting. Reconnect shows only when it is not
// connecting and at least one server exists. The text is built from the connecting state and the
// tool count, which is 0 without a store.
void McpSection::refreshFooter()
{
    const bool connecting = m_store && m_store->connecting();
    const bool anyServer = m_store && !m_store->servers().isEmpty();
    static_cast<BusyRing *>(m_busy)->setColor(theme::current().scheme.primary);
    m_busy->setVisible(connecting);
    m_footer->setText(settings_rules::mcpFooter(connecting, m_store ? m_store->tools().size() : 0));
    m_reconnect->setVisible(!connecting && anyServer);
}

// Starts the add flow without waiting for it.
void McpSection::add()
{
    async::spawn(addDialog());
}

// Awaits any store task. The QPointer tells whether the section was destroyed during the wait, and
// actionFinished is emitted only if it was not.
template<typename T>
QCoro::Task<> McpSection::runAction(QCoro::Task<T> action)
{
    QPointer<McpSection> self(this);
    co_await std::move(action);
    if (self)
        Q_EMIT actionFinished();
}

// Shows the presets, then a separator, then the custom entry. Whatever was picked is acted on
// after the dialog closes.
QCoro::Task<> McpSection::addDialog()
{
    QPointer<McpSection> self(this);
    // Deleted here once the wait for it ended: gone before that, the wait would never end.
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("mcpAddDialog"), L10nX::tr("add_mcp_server"), &v);
    v->setSpacing(2);
    v->addSpacing(8);
    // -1: custom; a preset's position otherwise; dismissed leaves it at -2.
    auto choice = std::make_shared<int>(-2);
    const QList<McpPreset> &presets = McpPreset::all();
    for (int i = 0; i < presets.size(); ++i) {
        auto *row = new PresetRow(presets.at(i).name, presets.at(i).description, dialog);
        row->setObjectName(QStringLiteral("mcpPreset_") + presets.at(i).name);
        // Stores the preset's index and accepts. Any other way of closing the dialog leaves -2.
        connect(row, &QPushButton::clicked, dialog, [dialog, choice, i] {
            *choice = i;
            dialog->accept();
        });
        v->addWidget(row);
    }
    auto *line = new QFrame(dialog);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(theme::current().bx.border)));
    v->addSpacing(4);
    v->addWidget(line);
    v->addSpacing(4);
    // The custom row has an empty subtitle, so its second line is hidden. Its accessible name
    // drops the decorative prefix.
    auto *custom = new PresetRow(QStringLiteral("⚙  ") + L10nX::tr("custom"), QString(), dialog);
    custom->setObjectName(QStringLiteral("mcpPresetCustom"));
    custom->setAccessibleName(L10nX::tr("custom"));
    connect(custom, &QPushButton::clicked, dialog, [dialog, choice] {
        *choice = -1;
        dialog->accept();
    });
    v->addWidget(custom);
    // A preset is picked by a click or Space, never by Enter: a push button in a dialog would
    // take Enter whenever it has the focus, the first preset as soon as the dialog opens, and add
    // a server the user never chose. The dialog has no action for Enter to run.
    prompt_dialog::enterRuns(dialog, nullptr);
    // Emitted before the dialog opens, so a listener gets the dialog while it is on screen.
    Q_EMIT dialogOpened(dialog);
    dialog->open();
    // Resumes on finished, which is emitted for an accept and for any other close.
    co_await qCoro(dialog, &QDialog::finished);
    if (!self)
        co_return;
    // deleteLater rather than delete, because this runs while the finished signal is still being
    // delivered.
    dialog->deleteLater();
    // At or above 0 is a preset, -1 is the custom dialog, and -2 (dismissed) does nothing.
    if (*choice >= 0) {
        auto adding = addPreset(presets.at(*choice));
        co_await std::move(adding);
    } else if (*choice == -1) {
        auto asking = customDialog();
        co_await std::move(asking);
    }
}

// Only a preset that serves a folder asks for one, and it needs ChatPrompts to do so.
// settings_rules::presetServer then builds the config from the preset and the folder; when it
// yields none, nothing is added.
QCoro::Task<> McpSection::addPreset(McpPreset preset)
{
    QPointer<McpSection> self(this);
    std::optional<QString> folder;
    if (settings_rules::presetServesFolder(preset)) {
        // The folder it may serve is the user's choice; nothing is added without one.
        if (!m_prompts)
            co_return;
        auto picking = m_prompts->pickFolder(L10nX::tr("mcp_pick_folder"), QString());
        folder = co_await std::move(picking);
        // The folder picker can outlive the section; this returns before touching members if the
        // section is gone.
        if (!self)
            co_return;
    }
    if (const std::optional<McpServerConfig> config = settings_rules::presetServer(preset, folder)) {
        auto adding = addServer(*config);
        co_await std::move(adding);
    }
}

// Hands the config to the store and waits through runAction, so actionFinished is emitted when the
// add ends.
QCoro::Task<> McpSection::addServer(McpServerConfig config)
{
    if (!m_store)
        co_return;
    // The store names it uniquely and restarts every server.
    auto adding = runAction(m_store->add(std::move(config)));
    co_await std::move(adding);
}

// Three fields and an add button. The config is built only on accept and passed to addServer once
// the dialog has finished.
QCoro::Task<> McpSection::customDialog()
{
    QPointer<McpSection> self(this);
    QVBoxLayout *v = nullptr;
    QDialog *dialog = page_dialog::make(this, QStringLiteral("mcpCustomDialog"), L10nX::tr("custom_mcp_server"), &v);
    QLineEdit *name = page_dialog::field(dialog, v, QStringLiteral("mcpCustomName"), L10nX::tr("mcp_name_hint"));
    QLineEdit *command = page_dialog::field(dialog, v, QStringLiteral("mcpCustomCommand"),
                                            L10nX::tr("mcp_command_hint"));
    QLineEdit *args = page_dialog::field(dialog, v, QStringLiteral("mcpCustomArgs"), L10nX::tr("mcp_args_hint"));
    // Commands and arguments are typed left to right in either language.
    command->setLayoutDirection(Qt::LeftToRight);
    args->setLayoutDirection(Qt::LeftToRight);
    page_dialog::buttons(dialog, v, QStringLiteral("mcpCustom"), L10nX::tr("add"));
    // Read when it closes, before the dialog goes.
    auto config = std::make_shared<std::optional<McpServerConfig>>();
    // Reads the fields on accept, while the dialog and its line edits still exist. A cancel leaves
    // the config empty, and customServer may also return none for input it rejects.
    connect(dialog, &QDialog::accepted, dialog, [config, name, command, args] {
        *config = settings_rules::customServer(name->text(), command->text(), args->text());
    });
    Q_EMIT dialogOpened(dialog);
    dialog->open();
    co_await qCoro(dialog, &QDialog::finished);
    if (!self)
        co_return;
    dialog->deleteLater();
    // Set only by an accept that customServer turned into a config. Otherwise nothing is added.
    if (*config) {
        auto adding = addServer(**config);
        co_await std::move(adding);
    }
}

#include "moc_settings_sections.cpp"
