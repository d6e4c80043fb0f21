/*
 * Exports a test object on a D-Bus connection with all its slots, signals and properties, then
 * claims its service name.
 */
#include "tests/unit/shell/DesktopServices.h"

bool RegisterService(QDBusConnection& bus, QObject* object, const QString& path, const QString& name) {
  return bus.registerObject(path, object,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) &&
         bus.registerService(name);
}
