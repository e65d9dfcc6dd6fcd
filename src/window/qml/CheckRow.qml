import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Clearmark

// One posture check: "<name>: ", its status icon and, for a failing check, the remediation:
// a link, or for remote-access software a button that opens the list of unauthorized
// applications. The popup state belongs to the row, which the model keeps while its name stays.
Item {
    id: row

    required property string checkName
    required property string displayName
    required property int status
    required property string statusWord
    required property bool showsRemediation
    required property string remediationHelp
    required property url remediationLink
    required property bool remediationOpens
    required property bool isRemoteSoftware
    required property var extra
    required property bool hasExtra
    property bool showPopup: false

    // Screen readers hear the row as "<name>: <status>"; the remediation is its own control,
    // named with the check it belongs to. The keyboard reaches every row.
    readonly property bool visualFocus: activeFocus
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: displayName + ": " + statusWord
    Accessible.focusable: true

    // The label box, the icon and the remediation side by side, centred vertically; a long
    // remediation wraps within the width the row is given.
    readonly property real spacing: 5 // what a Qt Quick layout puts between items
    readonly property real remediationX: 190 + spacing + statusIcon.width + spacing
    readonly property real remediationSpace: Math.max(0, width - remediationX)

    implicitWidth: remediationX + Math.max(remediationLink.visible ? remediationLink.implicitWidth : 0,
                                           remediationText.visible ? remediationText.implicitWidth : 0,
                                           remoteSoftwareButton.visible ? remoteSoftwareButton.implicitWidth : 0)
    implicitHeight: Math.max(label.implicitHeight, statusIcon.height,
                             remediationLink.visible ? remediationLink.height : 0,
                             remediationText.visible ? remediationText.height : 0,
                             remoteSoftwareButton.visible ? remoteSoftwareButton.height : 0)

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
        width: 190
        height: label.implicitHeight
        anchors.verticalCenter: parent.verticalCenter

        Label {
            id: label
            objectName: "checkLabel"
            width: parent.width
            text: row.displayName + ": "
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
    }

    CheckIcon {
        id: statusIcon
        objectName: "checkIcon"
        x: 190 + row.spacing
        anchors.verticalCenter: parent.verticalCenter
        status: row.status
        statusWord: row.statusWord
    }

    // The remediation may be narrower than its text: it then wraps within the column.
    MyLink {
        id: remediationLink
        objectName: "remediationLink"
        x: row.remediationX
        width: Math.min(implicitWidth, row.remediationSpace)
        anchors.verticalCenter: parent.verticalCenter
        visible: row.showsRemediation && !row.isRemoteSoftware && row.remediationOpens
        text: row.remediationHelp
        accessibleName: row.displayName + ": " + row.remediationHelp
        url: row.remediationLink
    }

    // A link of another scheme than http(s) is never opened: its help text stands alone.
    Label {
        id: remediationText
        objectName: "remediationText"
        x: row.remediationX
        width: Math.min(implicitWidth, row.remediationSpace)
        anchors.verticalCenter: parent.verticalCenter
        visible: row.showsRemediation && !row.isRemoteSoftware && !row.remediationOpens
        text: row.remediationHelp
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Accessible.name: row.displayName + ": " + row.remediationHelp
        Accessible.ignored: !visible
    }

    AbstractButton {
        id: remoteSoftwareButton
        objectName: "remediationButton"
        x: row.remediationX
        width: Math.min(implicitWidth, row.remediationSpace)
        anchors.verticalCenter: parent.verticalCenter
        visible: row.showsRemediation && row.isRemoteSoftware
        padding: 0
        implicitWidth: unwrappedHelp.implicitWidth
        text: row.remediationHelp
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.description: "Shows the unauthorized applications"
        Accessible.ignored: !visible
        // Qt Quick performs a screen reader's Press only through this handler.
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Label {
            text: remoteSoftwareButton.text
            color: Theme.accent
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
        onClicked: row.showPopup = true

        Text {
            id: unwrappedHelp
            visible: false
            text: remoteSoftwareButton.text
            font: remoteSoftwareButton.contentItem.font
            textFormat: Text.PlainText
            Accessible.ignored: true
        }

        FocusRing {
            cornerRadius: 2
        }

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }

    FocusRing {
        control: row
        anchors.margins: -2
        cornerRadius: 2
    }

    CheckPopup {
        id: popup
        objectName: "unauthorizedAppsPopup"

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 390
        accessibleName: "Unauthorized applications"
        onOpened: openApplicationsButton.forceActiveFocus(Qt.TabFocusReason)
        // The keyboard goes on from the button that opened the panel.
        onClosed: {
            row.showPopup = false;
            remoteSoftwareButton.forceActiveFocus(Qt.TabFocusReason);
        }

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

                OutlinedButton {
                    id: openApplicationsButton
                    objectName: "openApplicationsButton"
                    leftPadding: 12
                    rightPadding: 12
                    text: "Open Applications"
                    onClicked: row.openApplicationsRequested()
                }
                Item {
                    Layout.fillWidth: true
                }
                CustomButton {
                    objectName: "closePopupButton"
                    text: "Close"
                    onActivated: row.showPopup = false
                }
            }
        }
    }
}
