import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal alert: bold title, wrapped message, buttons on the right. Only its buttons end it, and
// Escape when it has a Cancel button (`cancellable`): Escape then answers as Cancel (`cancelled`).
Window {
    id: alert

    property string message
    property bool cancellable: false
    default property alias buttons: buttonRow.data

    signal cancelled

    flags: Qt.Dialog | Qt.CustomizeWindowHint | Qt.WindowTitleHint
    modality: Qt.ApplicationModal
    width: 400
    height: content.implicitHeight + 40
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: palette.window

    onClosing: close => close.accepted = false

    Shortcut {
        sequence: "Esc"
        enabled: alert.cancellable
        onActivated: alert.cancelled()
    }

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            text: alert.title
            font.bold: true
            Layout.fillWidth: true
        }

        Label {
            objectName: "alertMessage"
            text: alert.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            id: buttonRow

            Layout.alignment: Qt.AlignRight
        }
    }
}
