import QtQuick
import QtQuick.Controls
import Clearmark

// A hyperlink: `text` drawn in the link colour; activating it opens `url` in the default
// browser, when it is an http(s) URL. Shows the pointing hand while the pointer is over it.
AbstractButton {
    id: control

    property url url
    property real fontSize: font.pixelSize

    padding: 0
    // The width of the text on one line: a wrapped label would report its wrapped width.
    implicitWidth: unwrapped.implicitWidth
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.description: String(control.url)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Label {
        text: control.text
        font.pixelSize: control.fontSize
        color: Theme.accent
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    Text {
        id: unwrapped
        visible: false
        text: control.text
        font: (control.contentItem as Label).font
        textFormat: Text.PlainText
    }

    onClicked: {
        if (/^https?:\/\//i.test(url.toString()))
            Qt.openUrlExternally(url)
    }

    FocusRing {
        cornerRadius: 2
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
