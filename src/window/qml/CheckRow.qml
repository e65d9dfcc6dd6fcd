import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One posture check: "<name>: ", its status icon and, for a failing check, the remediation:
// a link, or for remote-access software a button that opens the list of unauthorized
// applications. The popup state belongs to the row, which the model keeps while its name stays.
RowLayout {
    id: row

    required property string checkName
    required property string displayName
    required property int status
    required property string statusWord
    required property bool showsRemediation
    required property string remediationHelp
    required property url remediationLink
    required property bool isRemoteSoftware
    required property var extra
    required property bool hasExtra
    property bool showPopup: false

    signal openApplicationsRequested

    // The popup follows showPopup both ways: it opens and closes with it, and closing it
    // (Close, Escape, a click outside) clears it. Without extra lines there is nothing to show.
    function syncPopup() {
        if (showPopup && hasExtra)
            popup.open();
        else
            popup.close();
    }
    onShowPopupChanged: syncPopup()
    onHasExtraChanged: syncPopup()

    Item {
        Layout.preferredWidth: 190
        Layout.minimumWidth: 190
        Layout.maximumWidth: 190
        implicitHeight: label.implicitHeight

        Label {
            id: label
            objectName: "checkLabel"
            width: parent.width
            text: row.displayName + ": "
            textFormat: Text.PlainText
            elide: Text.ElideRight
        }
    }

    CheckIcon {
        objectName: "checkIcon"
        status: row.status
        statusWord: row.statusWord
    }

    // The remediation may be narrower than its text: it then wraps within the column.
    MyLink {
        objectName: "remediationLink"
        Layout.fillWidth: true
        Layout.maximumWidth: implicitWidth
        visible: row.showsRemediation && !row.isRemoteSoftware
        text: row.remediationHelp
        url: row.remediationLink
    }

    AbstractButton {
        id: remoteSoftwareButton
        objectName: "remediationButton"
        Layout.fillWidth: true
        Layout.maximumWidth: implicitWidth
        visible: row.showsRemediation && row.isRemoteSoftware
        padding: 0
        text: row.remediationHelp
        Accessible.name: text
        contentItem: Label {
            text: remoteSoftwareButton.text
            color: "blue"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        onClicked: row.showPopup = true

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }

    CheckPopup {
        id: popup
        objectName: "unauthorizedAppsPopup"

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 390
        onClosed: row.showPopup = false

        ColumnLayout {
            width: parent.width

            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                text: "The following unauthorized application(s) have been detected:"
                font.bold: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "unauthorizedAppsList"
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                text: row.extra.join("\n")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                text: "Please close these applications, then close this dialog and click Recheck.\n"
                      + "You can also uninstall an application by clicking \"Open Applications\", then drag it to the Trash."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true

                Button {
                    objectName: "openApplicationsButton"
                    text: "Open Applications"
                    Accessible.name: text
                    onClicked: row.openApplicationsRequested()
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "closePopupButton"
                    text: "Close"
                    Accessible.name: text
                    onClicked: row.showPopup = false
                }
            }
        }
    }
}
