import QtQuick
import QtQuick.Controls

// A hyperlink: `text` drawn in the link colour; activating it opens `url` in the default
// browser. Shows the pointing hand while the pointer is over it.
AbstractButton {
    id: control

    property url url
    property real fontSize: font.pixelSize

    padding: 0
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Link
    Accessible.name: text

    contentItem: Label {
        text: control.text
        font.pixelSize: control.fontSize
        color: control.palette.link
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    onClicked: Qt.openUrlExternally(url)

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
