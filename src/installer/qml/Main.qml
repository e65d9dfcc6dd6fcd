import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Installer

// The installer's single fixed-size window: logo, status, terms link, progress or "OK".
Window {
    id: window

    required property Installer installer

    title: "Install Halden"
    width: 500
    height: 150
    minimumWidth: 500
    maximumWidth: 500
    minimumHeight: 150
    maximumHeight: 150
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: palette.window
    visible: true

    Component.onCompleted: installer.start()

    RowLayout {
        anchors.fill: parent
        spacing: 8

        Item {
            Layout.preferredWidth: 150
            Layout.preferredHeight: 150
            Layout.alignment: Qt.AlignTop

            Image {
                objectName: "logo"
                anchors.fill: parent
                anchors.margins: 20
                source: "image://installer/halden"
                fillMode: Image.Stretch
                Accessible.role: Accessible.Graphic
                Accessible.name: "Halden Endpoint Logo"
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignTop | Qt.AlignLeft
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            Layout.rightMargin: 20

            Label {
                objectName: "statusText"
                text: window.installer.done ? "Installation of Halden is now complete"
                                            : "Installing Halden. Please wait..."
            }

            Label {
                objectName: "termsLink"
                text: "Terms of Service"
                color: palette.link
                Accessible.role: Accessible.Link

                HoverHandler {
                    cursorShape: Qt.PointingHandCursor
                }
                TapHandler {
                    onTapped: Qt.openUrlExternally(window.installer.termsOfServiceURL)
                }
            }

            Item {
                Layout.fillHeight: true
            }

            // The closing button overflows its 10-high frame, as the layout asks.
            Item {
                visible: window.installer.done
                Layout.preferredWidth: 330
                Layout.preferredHeight: 10
                Layout.alignment: Qt.AlignRight

                Button {
                    objectName: "okButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "OK"
                    highlighted: true
                    font.pixelSize: 15
                    onClicked: window.installer.quit(0)
                }
            }

            ProgressBar {
                objectName: "progressBar"
                visible: !window.installer.done
                // Animates only while shown.
                indeterminate: visible
                Layout.fillWidth: true
            }
        }
    }

    AlertWindow {
        objectName: "errorAlert"
        transientParent: window
        title: "error"
        message: window.installer.errorAlertText
        visible: window.installer.hasError

        Button {
            objectName: "errorAlertOK"
            text: "OK"
            highlighted: true
            onClicked: window.installer.quit(1)
        }
    }

    AlertWindow {
        id: uninstallAlert
        objectName: "uninstallAlert"
        transientParent: window
        title: "Uninstall old version"
        message: "We have detected an older version of Halden on this device. We need to perform an uninstallation before we can proceed. Please click continue and follow the instructions."
        visible: window.installer.mustUninstallFirst
        cancellable: true
        onCancelled: window.installer.quit(1)

        Button {
            objectName: "uninstallAlertCancel"
            text: "Cancel"
            onClicked: uninstallAlert.cancelled()
        }
        Button {
            objectName: "uninstallAlertContinue"
            text: "Continue"
            highlighted: true
            onClicked: window.installer.continueAfterUninstall()
        }
    }
}
