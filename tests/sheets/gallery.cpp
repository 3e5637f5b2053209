// Renders every sheet in the light and the dark appearance to PNG files,
// each with an error showing, over a vault manager on scripted disk images
// (scripts/screenshots). For looking at, not a test.

#include "SheetFixture.h"

#include "sheets/ChangePasswordSheet.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/EnableFingerprintSheet.h"
#include "sheets/IncreaseCapacitySheet.h"
#include "sheets/PasswordField.h"
#include "sheets/VaultSettingsSheet.h"

#include "design/Appearance.h"
#include "design/FolderChooser.h"
#include "design/SheetScaffold.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

namespace {
class NoChooser : public FolderChooser
{
public:
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl>, QString) override { co_return std::nullopt; }
};

void settle(int milliseconds = 300)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void type(PasswordField *field, const QString &text)
{
    field->lineEdit()->setText(text);
    emit field->lineEdit()->textEdited(text);
}

bool save(QWidget *widget, const QString &folder, const QString &name, bool dark)
{
    const QString file = QStringLiteral("%1/sheet-%2-%3.png").arg(folder, name, dark ? QStringLiteral("dark") : QStringLiteral("light"));
    if (!widget->grab().save(file))
        return false;
    qInfo("%s", qPrintable(file));
    return true;
}

// The sheet as it opens, then, when it scrolls, its whole body (the error
// callout sits at its end).
bool saveSheet(SheetDialog *sheet, const QString &folder, const QString &name, bool dark)
{
    QScrollBar *bar = sheet->scaffold()->scrollArea()->verticalScrollBar();
    bar->setValue(0);
    settle();
    if (!save(sheet, folder, name, dark))
        return false;
    // The whole body, however far it scrolls.
    return bar->maximum() == 0 || save(sheet->scaffold()->scrollArea()->widget(), folder, name + QStringLiteral("-body"), dark);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    Appearance::installStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    SheetFixture f;
    NoChooser chooser;
    VaultRecord stored = f.record(QStringLiteral("Tax Records"));
    stored.capacityBytes = 10'000'000'000;
    // One vault for each state of the settings sheet.
    QList<VaultRecord> records{stored};
    const QList<std::pair<QString, VaultState>> states = {
        {QStringLiteral("Photos"), VaultState::unlocked},
        {QStringLiteral("Scans"), VaultState::creating},
        {QStringLiteral("Old Laptop"), VaultState::unavailable},
        // A long name, as the header shows it: one line, cut at its end.
        {QStringLiteral("Stuck ") + QStringLiteral("Family Archive ").repeated(13), VaultState::error},
    };
    for (const auto &[name, state] : states) {
        VaultRecord other = f.record(name);
        other.capacityBytes = 50'000'000'000;
        other.symbol = QStringLiteral("photo.fill");
        other.color = VaultColor::teal;
        other.touchIDEnabled = state == VaultState::unavailable;
        records << other;
    }
    f.loaded(records);
    const auto vault = f.vault();
    for (int index = 0; index < states.size(); ++index)
        f.vault(index + 1)->moveTo(states.at(index).second);
    f.vault(1)->setStorage(StorageInfo{50'000'000'000, 12'400'000'000, 37'600'000'000, 12'900'000'000});

    QWidget window;
    window.resize(1000, 760);
    window.show();
    settle();

    // New vault: a failed creation, then a password typed again that is too
    // short, a custom size below the minimum and a cloud folder.
    auto *create = new CreateVaultSheet(*f.manager, f.createEnvironment(), chooser, &window);
    create->open();
    settle();
    create->form()->setName(QStringLiteral("Tax Records"));
    create->form()->setLocation(f.imagesDirectory());
    type(create->passwordField(), QStringLiteral("correct horse battery"));
    type(create->confirmationField(), QStringLiteral("correct horse battery"));
    f.disk->failNext(QStringLiteral("create"), VaultError(VaultError::Code::insufficientSpace));
    create->form()->create();
    settle();
    create->form()->setPreset(CapacityPreset::custom);
    create->form()->setCustomGigabytes(0.04);
    create->form()->setLocation(f.environment.root() + QStringLiteral("/cloud/Vaults"));
    type(create->passwordField(), QStringLiteral("short"));
    type(create->confirmationField(), QStringLiteral("shor"));
    f.fingerprint.available = true;

    // Change password: a wrong current password, and a new one that is fair.
    auto *change = new ChangePasswordSheet(*f.manager, vault, f.actions(), &window);
    change->open();
    f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
    type(change->currentField(), QStringLiteral("old"));
    type(change->newField(), QStringLiteral("Tax-records-2026"));
    type(change->confirmationField(), QStringLiteral("Tax-records-2026"));
    change->form()->submit();
    settle();
    type(change->newField(), QStringLiteral("Tax-records"));
    type(change->confirmationField(), QStringLiteral("Tax-record"));

    auto *fingerprint = new EnableFingerprintSheet(*f.manager, vault, f.actions(), &window);
    fingerprint->open();
    f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
    type(fingerprint->passwordField(), QStringLiteral("guess"));
    fingerprint->form()->submit();

    auto *capacity = new IncreaseCapacitySheet(*f.manager, vault, f.actions(), &window);
    capacity->open();
    f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
    type(capacity->passwordField(), QStringLiteral("guess"));
    capacity->form()->submit();
    settle();

    // The vault settings sheet in each state; the locked one after a backup.
    ScriptedChooser backups;
    backups.folder = f.environment.root();
    QList<std::pair<SheetDialog *, QString>> settingsSheets;
    for (int index = 0; index <= states.size(); ++index) {
        VaultSettingsForm::Environment environment = f.settingsEnvironment();
        environment.chooser = &backups;
        auto *sheet = new VaultSettingsSheet(*f.manager, f.vault(index), environment, &window);
        sheet->open();
        settle();
        const QString state = VaultStates::rawValue(f.vault(index)->state());
        settingsSheets.append({sheet, QStringLiteral("vault-settings-") + state});
    }
    static_cast<VaultSettingsSheet *>(settingsSheets.first().first)->form()->backUp();
    settle();

    for (bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        settle();
        const QList<std::pair<SheetDialog *, QString>> sheets = {
            {create, QStringLiteral("create-vault")},
            {change, QStringLiteral("change-password")},
            {fingerprint, QStringLiteral("fingerprint")},
            {capacity, QStringLiteral("capacity")},
        };
        for (const auto &[sheet, name] : sheets + settingsSheets) {
            // Each on top in turn, as the user would see it.
            sheet->raise();
            if (!saveSheet(sheet, folder, name, dark))
                return 1;
        }
    }
    return 0;
}
