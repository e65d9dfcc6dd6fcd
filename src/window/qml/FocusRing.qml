import QtQuick
import Clearmark

// The keyboard focus ring: a 2 px accent outline just outside the control it is placed in,
// shown while the control has focus from the keyboard.
Rectangle {
    objectName: "focusRing"
    // A Control, or one of the plain-item links and rows that keep a visualFocus of their own:
    // no one type has the property, so the lookup is untyped.
    property var control: parent
    property real cornerRadius: 4

    anchors.fill: parent
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: control && control.visualFocus === true
}
