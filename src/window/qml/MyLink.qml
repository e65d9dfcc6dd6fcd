import QtQuick
import QtQuick.Controls
import Clearmark

// A hyperlink: `text` drawn in the link colour; activating it (click, Enter, Return, Space or a
// screen reader's Press) opens `url` in the default browser, when it is an http(s) URL. Shows the
// pointing hand while the pointer is over it. A plain item rather than a Control, so that screen
// readers get the link role: Qt Quick Controls replace a control's role with their own once
// accessibility is on.
Item {
    id: control

    property string text
    property url url
    property alias fontSize: label.font.pixelSize
    // What screen readers say; the text unless given.
    property string accessibleName: text
    readonly property bool visualFocus: activeFocus

    function activate() {
        if (/^https?:\/\//i.test(url.toString()))
            Qt.openUrlExternally(url);
    }

    // The width of the text on one line: the wrapped label would report its wrapped width.
    implicitWidth: unwrapped.implicitWidth
    implicitHeight: label.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: accessibleName
    Accessible.focusable: true
    Accessible.ignored: !visible
    Accessible.onPressAction: activate()
    // A held key repeats: one page opens per press.
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) activate() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) activate() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) activate() }

    Label {
        id: label
        width: parent.width
        text: control.text
        color: Theme.accent
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }

    Text {
        id: unwrapped
        visible: false
        text: control.text
        font: label.font
        textFormat: Text.PlainText
        Accessible.ignored: true
    }

    TapHandler {
        onTapped: control.activate()
    }

    FocusRing {
        cornerRadius: 2
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
