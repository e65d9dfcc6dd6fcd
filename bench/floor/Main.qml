import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    width: 600
    height: 430
    visible: true
    title: "Floor"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8

        Label { text: "Clearmark"; font.pixelSize: 20; font.bold: true }
        Label { text: "Version 1.0.0" }
        Label { text: "Checking your device..."; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        ProgressBar { value: 0.4; Layout.fillWidth: true }
        Button { text: "Recheck" }
        Item { Layout.fillHeight: true }
    }
}
