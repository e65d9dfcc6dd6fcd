import QtQuick
import QtQuick.Window

Window {
    title: "Clearmark"
    width: 600
    height: 430
    visible: true
}
