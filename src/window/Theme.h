#pragma once
// The window's colours, light or dark. The scheme is handed in (the program's settings: light,
// dark, or system, the default); with system it follows the desktop's preference, read from the
// desktop portal's Settings interface on the session bus and followed while running, and falls
// back to the lightness of the application palette when no portal answers.
// UI thread only. QML sees one instance per engine as the singleton `Theme`, built with the
// options the engine was given (setThemeOptions).

#include "platform/Settings.h"

#include <QColor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QDBusMessage;
class QDBusPendingCallWatcher;

class QJSEngine;
class QQmlEngine;

namespace halden::window {

// The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (or anything else) has
// no preference.
std::optional<bool> portalPrefersDark(uint value);

struct ThemeOptions {
    ColorScheme setting = ColorScheme::system;
    // The bus the portal is asked on; unset = no portal.
    std::optional<QDBusConnection> bus;
    // How long the portal may take to answer before the palette decides.
    int portalTimeoutMs = 1000;
};

// The options the `Theme` singleton of `engine` is built with. Qt creates the singleton when QML
// first uses it and hands Theme::create only the engine, so the engine carries them; call before
// loading. An engine given none gets Theme::optionsFor(ColorScheme::system).
void setThemeOptions(QQmlEngine &engine, ThemeOptions options);

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    // Window background, primary and secondary text, thin separators.
    Q_PROPERTY(QColor window READ window NOTIFY changed)
    Q_PROPERTY(QColor text READ text NOTIFY changed)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY changed)
    Q_PROPERTY(QColor separator READ separator NOTIFY changed)
    // The accent: links, outlines, focus rings, selected text. `accentFill` is the same hue as a
    // fill under white text (a deeper tone in dark mode, so white stays legible).
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentFill READ accentFill NOTIFY changed)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
    Q_PROPERTY(QColor disabledFill READ disabledFill NOTIFY changed)
    Q_PROPERTY(QColor selectionBackground READ selectionBackground NOTIFY changed)
    Q_PROPERTY(QColor hoverBackground READ hoverBackground NOTIFY changed)
    // Status tones: compliant, failing, waiting.
    Q_PROPERTY(QColor green READ green NOTIFY changed)
    Q_PROPERTY(QColor red READ red NOTIFY changed)
    Q_PROPERTY(QColor grey READ grey NOTIFY changed)
    // Popups: their card and the dimming laid over the window behind them.
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(QColor dim READ dim NOTIFY changed)

public:
    explicit Theme(ThemeOptions options, QObject *parent = nullptr);
    // The theme of a program: `scheme`, and with system the portal on the session bus when one
    // is announced.
    static ThemeOptions optionsFor(ColorScheme scheme);
    static Theme *create(QQmlEngine *, QJSEngine *);

    bool dark() const { return dark_; }
    // True once the scheme no longer waits for the portal's first answer.
    bool settled() const { return settled_; }

    // Keeps the dark-variant hint of `window` (the X11 property _GTK_THEME_VARIANT, "dark" or
    // absent) in step with the scheme, so title bars drawn by GNOME-family window managers
    // follow. Does nothing on other platforms.
    Q_INVOKABLE void followInTitleBar(QWindow *window);

    QColor window() const;
    QColor text() const;
    QColor secondaryText() const;
    QColor separator() const;
    QColor accent() const;
    QColor accentFill() const;
    QColor onAccent() const;
    QColor disabledFill() const;
    QColor selectionBackground() const;
    QColor hoverBackground() const;
    QColor green() const;
    QColor red() const;
    QColor grey() const;
    QColor card() const;
    QColor dim() const;

Q_SIGNALS:
    void changed();
    void settledChanged();

private Q_SLOTS:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void readPortal();
    void onPortalRead(QDBusPendingCallWatcher *call);
    void applyPortalValue(const QVariant &value);
    void setDark(bool dark);
    void settle();
    bool paletteIsDark() const;
    void updateTitleBars();

    ThemeOptions options_;
    bool dark_ = false;
    bool settled_ = false;
    QList<QPointer<QWindow>> titleBars_;
};

} // namespace halden::window
