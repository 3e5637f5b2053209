#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// What a sheet may ask of the application around it; the shell wires them.
struct SheetActions {
    // Shows a message in the main window's alert (failures of work that
    // outlives its sheet).
    std::function<void(const QString &message)> alert;
    // Selects a vault in the main window.
    std::function<void(const QUuid &vault)> select;

    void showAlert(const QString &message) const
    {
        if (alert)
            alert(message);
    }
};
