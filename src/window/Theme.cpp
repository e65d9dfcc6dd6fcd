#include "Theme.h"

#include "platform/SessionBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>

namespace halden::window {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// Read answers a variant inside a variant (ReadOne answers it plain): take off every layer.
QVariant unwrap(QVariant value)
{
    while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

QColor rgb(const char *hex)
{
    return QColor(QLatin1StringView(hex));
}

// Light and dark tones, chosen so that every text keeps at least 4.5:1 against what it is drawn
// on (tests measure the rendered window).
struct Palette {
    QColor window, text, secondaryText, separator, accent, accentFill, disabledFill, selection, hover, green,
        red, grey, card, dim;
};

const Palette &lightPalette()
{
    static const Palette palette{rgb("#fafafa"),
                                 rgb("#1f1f1f"),
                                 rgb("#5c5c5c"),
                                 rgb("#d4d4d4"),
                                 rgb("#1a57db"),
                                 rgb("#1a57db"),
                                 rgb("#6e6e6e"),
                                 QColor::fromRgbF(0.91f, 0.94f, 0.99f),
                                 QColor::fromRgbF(0.94f, 0.94f, 0.93f),
                                 rgb("#1e7f45"),
                                 rgb("#c01c28"),
                                 rgb("#6e6e6e"),
                                 rgb("#ffffff"),
                                 QColor(0, 0, 0, 80)};
    return palette;
}

const Palette &darkPalette()
{
    static const Palette palette{rgb("#242424"), rgb("#f0f0f0"),      rgb("#a6a6a6"), rgb("#3d3d3d"),
                                 rgb("#7eaaff"), rgb("#2f62d0"),      rgb("#5e5e5e"), rgb("#213559"),
                                 rgb("#333333"), rgb("#57d68d"),      rgb("#ff7b72"), rgb("#9a9a9a"),
                                 rgb("#303030"), QColor(0, 0, 0, 120)};
    return palette;
}

xcb_atom_t internAtom(xcb_connection_t *connection, const QByteArray &name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Sets or removes _GTK_THEME_VARIANT on an X11 window (the xcb platform only).
void setThemeVariant(QWindow &window, bool dark)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    static const xcb_atom_t variant = internAtom(connection, QByteArrayLiteral("_GTK_THEME_VARIANT"));
    static const xcb_atom_t utf8 = internAtom(connection, QByteArrayLiteral("UTF8_STRING"));
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    const auto id = xcb_window_t(window.winId());
    if (dark)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, variant, utf8, 8, 4, "dark");
    else
        xcb_delete_property(connection, id, variant);
    xcb_flush(connection);
}

} // namespace

std::optional<bool> portalPrefersDark(uint value)
{
    if (value == 1)
        return true;
    if (value == 2)
        return false;
    return std::nullopt;
}

// A child of the engine: it goes with the engine, and each engine has its own.
class ThemeOptionsCarrier final : public QObject {
    Q_OBJECT

public:
    ThemeOptionsCarrier(ThemeOptions options, QObject *engine) : QObject(engine), options(std::move(options))
    {
    }
    ThemeOptions options;
};

void setThemeOptions(QQmlEngine &engine, ThemeOptions options)
{
    if (auto *carrier = engine.findChild<ThemeOptionsCarrier *>(QString(), Qt::FindDirectChildrenOnly))
        carrier->options = std::move(options);
    else
        new ThemeOptionsCarrier(std::move(options), &engine);
}

ThemeOptions Theme::optionsFor(ColorScheme scheme)
{
    ThemeOptions options;
    options.setting = scheme;
    if (scheme == ColorScheme::system)
        options.bus = announcedSessionBus();
    return options;
}

Theme *Theme::create(QQmlEngine *engine, QJSEngine *)
{
    const auto *carrier =
        engine ? engine->findChild<ThemeOptionsCarrier *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return new Theme(carrier ? carrier->options : optionsFor(ColorScheme::system));
}

Theme::Theme(ThemeOptions options, QObject *parent) : QObject(parent), options_(std::move(options))
{
    switch (options_.setting) {
    case ColorScheme::light:
        dark_ = false;
        settled_ = true;
        return;
    case ColorScheme::dark:
        dark_ = true;
        settled_ = true;
        return;
    case ColorScheme::system:
        break;
    }
    dark_ = paletteIsDark();
    if (!options_.bus) {
        settled_ = true;
        return;
    }
    // Any sender: naming the portal here would make Qt look up its owner with a blocking call.
    options_.bus->connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                          SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    readPortal();
}

void Theme::readPortal()
{
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearance << colorScheme;
    auto *call = new QDBusPendingCallWatcher(options_.bus->asyncCall(read, options_.portalTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &Theme::onPortalRead);
}

void Theme::onPortalRead(QDBusPendingCallWatcher *call)
{
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    // No portal, no such setting, or no answer in time: the palette's guess stands.
    if (!reply.isError())
        applyPortalValue(reply.argumentAt(0));
    settle();
}

void Theme::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value)
{
    if (nameSpace == appearance && key == colorScheme)
        applyPortalValue(value.variant());
}

void Theme::applyPortalValue(const QVariant &value)
{
    const QVariant plain = unwrap(value);
    bool ok = false;
    const uint scheme = plain.toUInt(&ok);
    if (!ok)
        return;
    setDark(portalPrefersDark(scheme).value_or(paletteIsDark()));
}

void Theme::setDark(bool dark)
{
    if (dark_ == dark)
        return;
    dark_ = dark;
    updateTitleBars();
    Q_EMIT changed();
}

void Theme::followInTitleBar(QWindow *window)
{
    if (!window)
        return;
    titleBars_.append(window);
    setThemeVariant(*window, dark_);
}

void Theme::updateTitleBars()
{
    titleBars_.removeAll(nullptr);
    for (const QPointer<QWindow> &window : std::as_const(titleBars_))
        setThemeVariant(*window, dark_);
}

void Theme::settle()
{
    if (settled_)
        return;
    settled_ = true;
    Q_EMIT settledChanged();
}

bool Theme::paletteIsDark() const
{
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

#define HALDEN_THEME_COLOR(name, field)                                                                      \
    QColor Theme::name() const                                                                               \
    {                                                                                                        \
        return (dark_ ? darkPalette() : lightPalette()).field;                                               \
    }
HALDEN_THEME_COLOR(window, window)
HALDEN_THEME_COLOR(text, text)
HALDEN_THEME_COLOR(secondaryText, secondaryText)
HALDEN_THEME_COLOR(separator, separator)
HALDEN_THEME_COLOR(accent, accent)
HALDEN_THEME_COLOR(accentFill, accentFill)
HALDEN_THEME_COLOR(disabledFill, disabledFill)
HALDEN_THEME_COLOR(selectionBackground, selection)
HALDEN_THEME_COLOR(hoverBackground, hover)
HALDEN_THEME_COLOR(green, green)
HALDEN_THEME_COLOR(red, red)
HALDEN_THEME_COLOR(grey, grey)
HALDEN_THEME_COLOR(card, card)
HALDEN_THEME_COLOR(dim, dim)
#undef HALDEN_THEME_COLOR

QColor Theme::onAccent() const
{
    return Qt::white;
}

} // namespace halden::window

#include "Theme.moc"
