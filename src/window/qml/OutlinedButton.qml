import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Clearmark

// A full-width button in the outlined style: accent-coloured title, an optional small spinner
// before it (`busy`), at least 26 high. Shows the pointing hand while the pointer is over it.
Button {
    id: control

    property bool busy: false
    readonly property color accent: Theme.accent

    padding: 0
    implicitHeight: Math.max(26, contentItem.implicitHeight)
    opacity: down ? 0.8 : 1
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: busy ? "In progress" : ""
    Accessible.ignored: !visible
    // Qt Quick performs a screen reader's Press only through this handler.
    Accessible.onPressAction: if (enabled)
                                  clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: OutlinedButtonStyle {
        accent: control.accent
        pressed: control.down
    }

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: Math.max(26, label.implicitHeight)

        RowLayout {
            id: label

            anchors.centerIn: parent
            spacing: 6

            Spinner {
                objectName: "busySpinner"
                visible: control.busy
                size: 12
                color: control.accent
            }
            Label {
                text: control.text
                color: control.accent
                textFormat: Text.PlainText
                Accessible.ignored: true
            }
        }
    }

    FocusRing {
        cornerRadius: 6
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
