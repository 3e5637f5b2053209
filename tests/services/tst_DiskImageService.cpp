/*
 * Checks DiskImageService against the fake diskutil and hdiutil of FakeTools. Each test writes the
 * answers a command should get (output, status, an optional shell hook), builds the service on
 * fakes.runner(), and runs one of its coroutines to the end with awaitTask or failure(). It then
 * compares the result or the thrown VaultError, and mostly also the recorded command lines, the
 * bytes sent on standard input and the files left in the temporary folder. The helpers in the
 * anonymous namespace assemble the property lists the tools would print, and the QTest::toString
 * specializations let QCOMPARE print MountedImage and VaultError when they differ. errorFor is
 * tested directly on hand-built ProcessResults, with no process run.
 */
#include "support/AwaitTask.h"
#include "FakeTools.h"

#include "model/FileUtilities.h"
#include "model/SystemError.h"
#include "model/VaultError.h"
#include "services/DiskImageService.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace std::chrono_literals;

// Registers MountedImage with Qt's meta-type system, which QTest::addColumn needs in order to hold
// the QList<MountedImage> column of listing_data.
Q_DECLARE_METATYPE(MountedImage)

namespace QTest {
// QCOMPARE prints values through this when they differ; QTest releases the returned string with
// delete[], so it is allocated with qstrdup rather than handed out from a temporary QByteArray.
template <>
char *toString(const MountedImage &image)
{
    // Absent optionals show as "(none)", so an unset volume device and one set to an empty string
    // read differently in a failure message.
    const auto optional = [](const std::optional<QString> &value) { return value ? *value : QStringLiteral("(none)"); };
    return qstrdup(qPrintable(QStringLiteral("{%1, whole %2, volume %3, mount %4, encrypted %5, uuid %6, repaired %7}")
                                  .arg(image.imagePath, image.wholeDisk, optional(image.volumeDevice),
                                       optional(image.mountPoint), image.encrypted ? QStringLiteral("yes") : QStringLiteral("no"),
                                       optional(image.volumeUUID), image.repaired ? QStringLiteral("yes") : QStringLiteral("no"))));
}
template <>
char *toString(const VaultError &error)
{
    // The code is printed as its underlying number and a missing text as "no text", which is
    // enough to tell two VaultErrors apart.
    return qstrdup(qPrintable(QStringLiteral("VaultError %1 (%2)")
                                  .arg(int(error.code()))
                                  .arg(error.text().value_or(QStringLiteral("no text")))));
}
} // namespace QTest

namespace {

// One entity of an image of `hdiutil info -plist`.
QByteArray entity(const QByteArray &device, std::optional<QByteArray> mountPoint = std::nullopt, const QByteArray &hint = {})
{
    // Each part is optional: an empty device leaves out dev-entry and an empty hint leaves out
    // content-hint, so rows can build entities that the service has to skip or rank lower.
    QByteArray xml = "<dict>";
    if (!device.isEmpty())
        xml += "<key>dev-entry</key><string>" + device + "</string>";
    if (!hint.isEmpty())
        xml += "<key>content-hint</key><string>" + hint + "</string>";
    // Only nullopt drops the mount-point key; QByteArray() as a mount point still writes the key,
    // with an empty string.
    if (mountPoint)
        xml += "<key>mount-point</key><string>" + *mountPoint + "</string>";
    return xml + "</dict>";
}

QByteArray image(const QString &path, const QByteArray &entities, const QByteArray &encrypted = "<true/>")
{
    // The path is escaped so that a name with '&' or '<' stays valid XML. `encrypted` is spliced
    // in as raw XML, which lets rows pass <integer>1</integer> or <string>yes</string> instead of
    // a boolean.
    return "<dict><key>image-path</key><string>" + path.toHtmlEscaped().toUtf8()
        + "</string><key>image-encrypted</key>" + encrypted + "<key>system-entities</key><array>" + entities
        + "</array></dict>";
}

QByteArray info(const QByteArray &images)
{
    // With an empty `images` the array is empty, which reads as no attached image at all; the
    // framework entry is extra data that the parser must pass over.
    return plist("<dict><key>framework</key><string>1</string><key>images</key><array>" + images + "</array></dict>");
}

// What diskutil answers for a well made new image.
QByteArray imageInfo(const QByteArray &format = "ASIF", const QByteArray &encrypted = "<true/>",
                     const QByteArray &keySize = "<integer>256</integer>")
{
    // The defaults describe an image that create() accepts: ASIF format, encrypted, a 256-bit key,
    // and 1073741824 bytes (1 GiB) in Size Info, the figure totalBytes expects. Each argument is
    // raw XML, so a row can put an integer where a boolean stood.
    return plist("<dict><key>Image Format</key><string>" + format + "</string>"
                 "<key>Encryption Info</key><dict><key>Is Encrypted</key>" + encrypted
                 + "<key>Key Size</key>" + keySize + "</dict>"
                 "<key>Size Info</key><dict><key>Total Bytes</key><integer>1073741824</integer></dict></dict>");
}

QByteArray volumeInfo(const QByteArray &uuid)
{
    // The answer of `diskutil info -plist <volume>`, from which attach takes the volume UUID.
    return plist("<dict><key>VolumeUUID</key><string>" + uuid + "</string></dict>");
}

MountedImage mounted(const QString &path, const QString &wholeDisk, std::optional<QString> device,
                     std::optional<QString> mountPoint, bool encrypted = true)
{
    // volumeUUID and repaired are not set here; the tests that expect them set them on the
    // returned value.
    MountedImage result;
    result.imagePath = path;
    result.wholeDisk = wholeDisk;
    result.volumeDevice = std::move(device);
    result.mountPoint = std::move(mountPoint);
    result.encrypted = encrypted;
    return result;
}

void touch(const QString &path, const QByteArray &contents = "image")
{
    // Writes through FakeTools::write, which stops the whole test run with qFatal if the file
    // cannot be written.
    FakeTools::write(path, contents);
}

// Blocking file calls made on the main thread while one lives (debug
// builds see them), in place of the abort.
class MainThreadFileCalls
{
public:
    // Installs record as the violation handler and keeps the handler it replaced, so the
    // destructor can put that one back.
    MainThreadFileCalls() { m_previous = FileUtilities::setMainThreadViolation(&record); }
    // Restores the earlier handler before clearing the list, so no later call lands in it, and
    // leaves seen() empty for the next test.
    ~MainThreadFileCalls()
    {
        FileUtilities::setMainThreadViolation(m_previous);
        seen().clear();
    }
    // Not copyable: two copies would both restore the handler and clear the list, and the second
    // would undo state the first had already put back.
    MainThreadFileCalls(const MainThreadFileCalls &) = delete;
    MainThreadFileCalls &operator=(const MainThreadFileCalls &) = delete;

    // A function-local static, because record is a plain function with no object to write into;
    // the list outlives each test, hence the clearing in the destructor.
    static QStringList &seen()
    {
        static QStringList calls;
        return calls;
    }

private:
    static void record(const char *call) { seen().append(QString::fromLatin1(call)); }
    FileUtilities::MainThreadViolation m_previous;
};

QStringList leftoversIn(const QString &folder)
{
    // QDir::Hidden is needed because the temporary names start with a dot, and entryList would
    // otherwise skip them on Unix-like systems.
    return QDir(folder).entryList({QStringLiteral(".vault-creating-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Runs a task that must fail with a VaultError and returns that error.
template <typename T>
std::optional<VaultError> failure(QCoro::Task<T> task)
{
    // Any other exception type, such as a SystemError, is not caught here and reaches the test
    // slot.
    try {
        awaitTask(std::move(task));
    } catch (const VaultError &error) {
        return error;
    }
    // A task that succeeds yields nullopt, so QCOMPARE(failure(...), std::nullopt) asserts success
    // while discarding the value.
    return std::nullopt;
}

VaultError error(VaultError::Code code, const QString &text = {})
{
    // A null text (the default) means the error carries none; an empty but non-null string would
    // compare as a present, empty text.
    return VaultError(code, text.isNull() ? std::nullopt : std::optional<QString>(text));
}

// Sent on standard input by create and attach; the tests compare the recorded stdin with these
// bytes exactly.
const QByteArray password = "hunter2 & more";

} // namespace

class TestDiskImageService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Declared first, so Qt Test runs it before any other slot has built a service.
    void creatingTheServiceIgnoresSIGPIPE();

    // Each _data slot fills the rows that the slot of the same name reads with QFETCH; that slot
    // then runs once per row.
    void listing_data();
    void listing();
    void attachedImageMatchesTheSameFile();
    void errorMapping_data();
    void errorMapping();
    void damageBeyondRepairIsSaidInWords_data();
    void damageBeyondRepairIsSaidInWords();
    void encryptionInfo_data();
    void encryptionInfo();
    void encryptionInfoOfMissingImage();

    void createRefusals_data();
    void createRefusals();
    void createFailuresLeaveNothing_data();
    void createFailuresLeaveNothing();
    void createRenamesOnlyAVerifiedImage();
    void createNeverReplacesATargetThatAppeared();

    void attachSucceeds();
    void attachWithoutVolumeUUID();
    void attachPassesOnARepair();
    void attachRefusals_data();
    void attachRefusals();
    void attachOutcomes_data();
    void attachOutcomes();
    void attachThatDoesNotFinishIsCleanedUp();

    void detach_data();
    void detach();

    void changePassphraseRefusals_data();
    void changePassphraseRefusals();
    void changePassphraseWipesOnlyItsJoinedHolder_data();
    void changePassphraseWipesOnlyItsJoinedHolder();

    void resizeRefusesAnAttachedImage();
    void resizeRuns();
    void volumeWorkOutlastsTheRunnersLimit();
    void resizeLimits_data();
    void resizeLimits();
    void totalBytes_data();
    void totalBytes();

};

void TestDiskImageService::creatingTheServiceIgnoresSIGPIPE()
{
    // Reads the current SIGPIPE disposition without changing it, since the new action is null.
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    // Guards the test's meaning: if SIGPIPE were already ignored, the check after construction
    // would pass for nothing.
    QVERIFY(before.sa_handler != SIG_IGN);
    // The tool paths lead nowhere, so only building the service can change the disposition; no
    // tool runs.
    const DiskImageService service{ProcessRunner(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent")), false};
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    QVERIFY(after.sa_handler == SIG_IGN);
}

void TestDiskImageService::listing_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QList<MountedImage>>("expected");

    const QString a = QStringLiteral("/Users/me/Vaults/A.asif");
    const QString b = QStringLiteral("/Volumes/Backup/B c.asif");
    const QByteArray apfs = "Apple_APFS_Volume";
    const QByteArray apfsGuid = "41504653-0000-11AA-AA11-00306543ECAC";

    // The first entity is a partition with an unrelated hint and the whole disk comes second. The
    // whole disk is the first name with no partition suffix, the volume is the entity with the
    // mount point, and /dev/ is dropped from both.
    QTest::newRow("whole disk is the first plain disk name")
        << info(image(a, entity("/dev/disk7s1", std::nullopt, "EF57347C-0000-11AA-AA11-00306543ECAC")
                             + entity("/dev/disk7") + entity("/dev/disk7s2", QByteArray("/Volumes/A"), apfs)))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk7"), QStringLiteral("disk7s2"), QStringLiteral("/Volumes/A"))};
    // With no plain disk name, the whole disk falls back to the first entity, disk5s1; the volume
    // is found by its Apple_APFS_Volume hint, and <false/> gives encrypted false.
    QTest::newRow("only partitions: the first name")
        << info(image(a, entity("/dev/disk5s1") + entity("/dev/disk5s2", std::nullopt, apfs), "<false/>"))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk5s1"), QStringLiteral("disk5s2"), std::nullopt, false)};
    // disk3s1 carries the volume hint and comes first, yet disk3s2 is taken because it has a mount
    // point.
    QTest::newRow("mount point entity before an earlier content hint")
        << info(image(a, entity("/dev/disk3") + entity("/dev/disk3s1", std::nullopt, apfs)
                             + entity("/dev/disk3s2", QByteArray("/mnt/vault"))))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk3"), QStringLiteral("disk3s2"), QStringLiteral("/mnt/vault"))};
    // A hint given as this GUID string marks the volume just as the name does, here without a
    // mount point.
    QTest::newRow("content hint only: volume without mount point")
        << info(image(a, entity("/dev/disk4") + entity("/dev/disk4s1", std::nullopt, apfsGuid)))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk4"), QStringLiteral("disk4s1"), std::nullopt)};
    // An entity with a mount-point key is still taken as the volume (disk8s1, over the hinted
    // disk8s2) even though its value is an integer, and an integer yields no mount point.
    QTest::newRow("mount-point key whose value is no text")
        << info(image(a, entity("/dev/disk8") + "<dict><key>dev-entry</key><string>/dev/disk8s1</string>"
                                                "<key>mount-point</key><integer>1</integer></dict>"
                                              + entity("/dev/disk8s2", std::nullopt, apfs)))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk8"), QStringLiteral("disk8s1"), std::nullopt)};
    // Apple_HFS is not taken as a volume, so the image is listed with its whole disk only.
    QTest::newRow("no volume entity")
        << info(image(a, entity("/dev/disk9") + entity("/dev/disk9s1", std::nullopt, "Apple_HFS")))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk9"), std::nullopt, std::nullopt)};
    // Of five images, three are dropped: one without system-entities, one whose only entity lacks
    // dev-entry, and one with an empty list. The other two keep their order; <integer>1</integer>
    // counts as encrypted and <string>yes</string> does not.
    QTest::newRow("entries without usable entities dropped, order kept")
        << info("<dict><key>image-path</key><string>/x/none.asif</string></dict>"
                + image(QStringLiteral("/x/nodev.asif"), "<dict><key>mount-point</key><string>/m</string></dict>")
                + image(a, entity("/dev/disk2") + entity("/dev/disk2s1", QByteArray("/m/a")), "<integer>1</integer>")
                + image(QStringLiteral("/x/empty.asif"), QByteArray())
                + image(b, entity("/dev/disk6") + entity("/dev/disk6s1", QByteArray("/m/b")), "<string>yes</string>"))
        << QList<MountedImage>{mounted(a, QStringLiteral("disk2"), QStringLiteral("disk2s1"), QStringLiteral("/m/a")),
                               mounted(b, QStringLiteral("disk6"), QStringLiteral("disk6s1"), QStringLiteral("/m/b"), false)};
    // A property list without images gives an empty listing, not an error.
    QTest::newRow("no images key") << plist("<dict><key>framework</key><string>1</string></dict>") << QList<MountedImage>{};
    // Entries that are not dictionaries are ignored, which leaves an empty list.
    QTest::newRow("images not a list of dictionaries")
        << plist("<dict><key>images</key><array><string>x</string></array></dict>") << QList<MountedImage>{};
}

void TestDiskImageService::listing()
{
    QFETCH(QByteArray, output);
    QFETCH(QList<MountedImage>, expected);
    // Each test gets its own FakeTools, and so its own temporary folder, answers and call records.
    FakeTools fakes;
    // Text printed before the property list must not stop the parse.
    fakes.answer(QStringLiteral("hdiutil-info"), "Loading...\n" + output);
    DiskImageService service(fakes.runner(), false);

    // attachedImages() yields one MountedImage for each usable listing entry, compared field by
    // field.
    QCOMPARE(awaitTask(service.attachedImages()), expected);
    // Only one command runs: the whole listing comes from a single hdiutil info -plist.
    QCOMPARE(fakes.commandLines(), QStringList{QStringLiteral("hdiutil info -plist")});
}

void TestDiskImageService::attachedImageMatchesTheSameFile()
{
    FakeTools fakes;
    const QString real = fakes.file(QStringLiteral("Real.asif"));
    touch(real);
    // Link.asif points to Real.asif, and the listing below names it through a ./ segment, so
    // neither listed string equals the path asked for.
    QFile::link(real, fakes.file(QStringLiteral("Link.asif")));
    touch(fakes.file(QStringLiteral("Other.asif")));
    fakes.answer(QStringLiteral("hdiutil-info"),
                 info(image(fakes.file(QStringLiteral("Other.asif")), entity("/dev/disk3"))
                      + image(fakes.files() + QStringLiteral("/./Link.asif"), entity("/dev/disk4"))));
    DiskImageService service(fakes.runner(), false);

    // Found through the link entry at disk4, not Other.asif at disk3: paths are matched as the
    // same file, not as equal strings.
    const std::optional<MountedImage> found = awaitTask(service.attachedImage(real));
    QVERIFY(found);
    QCOMPARE(found->wholeDisk, QStringLiteral("disk4"));
    // An image that is not listed, here not even on disk, gives nullopt rather than an error.
    QVERIFY(!awaitTask(service.attachedImage(fakes.file(QStringLiteral("Missing.asif")))));

    // Replaces the answer for every later listing with a failing one, because call 0 serves all
    // calls without an answer of their own.
    fakes.answer(QStringLiteral("hdiutil-info"), QByteArray(), 1, "hdiutil: info failed - Broken pipe\n");
    // A failing listing is thrown, with the first line of its standard error as the text and the
    // trailing newline gone.
    QCOMPARE(failure(service.attachedImage(real)), VaultError::commandFailed(QStringLiteral("hdiutil: info failed - Broken pipe")));
}

void TestDiskImageService::errorMapping_data()
{
    QTest::addColumn<QString>("standardError");
    QTest::addColumn<QString>("standardOutput");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text"); // null: the case carries none

    using C = VaultError::Code;
    // A property list spread over several lines, so each of its lines has to be passed over when a
    // message is looked for.
    const QString listing = QString::fromUtf8(plist("<dict>\n\t<key>x</key>\n\t<string>y</string>\n</dict>"));
    const QString none;

    // The passphrase match ignores case, and the passphrase check comes before the space check
    // even though the space wording is in standard output.
    QTest::newRow("incorrect passphrase in any case beats no space")
        << QStringLiteral("Error: InCorrect PassPhrase\n") << QStringLiteral("no space left") << int(C::incorrectPassword) << none;
    QTest::newRow("authentication error") << QStringLiteral("hdiutil: attach failed - Authentication error") << QString()
                                          << int(C::incorrectPassword) << none;
    QTest::newRow("doesn't exist, in standard output")
        << QString() << QStringLiteral("The image doesn't exist") << int(C::imageMissing) << none;
    // No such file takes precedence over the busy wording in the same line.
    QTest::newRow("no such file beats busy") << QStringLiteral("open: No such file or directory; resource busy")
                                             << QString() << int(C::imageMissing) << none;
    // The dissenting process is named in the text; of its path only the last component, Preview,
    // is kept.
    QTest::newRow("dissented by PID names the application")
        << QStringLiteral("Unmount of disk5 failed: at least one volume could not be unmounted\n"
                          "Unmount was dissented by PID 4321 (/Applications/Preview.app/Contents/MacOS/Preview)\n")
        << QString() << int(C::busy) << QStringLiteral("Preview");
    // With two dissenters only the first is named, and a bare name is used as it stands.
    QTest::newRow("dissenter with a bare name") << QStringLiteral("dissented by PID 7 (Finder) and PID 8 (/bin/zsh)")
                                                << QString() << int(C::busy) << QStringLiteral("Finder");
    // Unlike the passphrase check, the dissenter pattern is case-sensitive, so this line is not
    // read as busy and the whole line becomes the text.
    QTest::newRow("dissenter pattern keeps its case")
        << QStringLiteral("DISSENTED BY PID 12 (/Applications/Preview.app)") << QString() << int(C::commandFailed)
        << QStringLiteral("DISSENTED BY PID 12 (/Applications/Preview.app)");
    // Busy wording without a dissenter line carries no text.
    QTest::newRow("resource busy") << QStringLiteral("eject: Resource busy") << QString() << int(C::busy) << none;
    QTest::newRow("could not be unmounted")
        << QStringLiteral("Volume could not be unmounted") << QString() << int(C::busy) << none;
    QTest::newRow("not enough space") << QString() << QStringLiteral("Not enough space on disk")
                                      << int(C::insufficientSpace) << none;
    QTest::newRow("insufficient space") << QStringLiteral("insufficient space") << QString() << int(C::insufficientSpace) << none;
    // File exists maps to imageAlreadyExists, the code create() also gives when it refuses an
    // existing target.
    QTest::newRow("file exists") << QStringLiteral("create failed - File exists") << QString()
                                 << int(C::imageAlreadyExists) << none;
    // With no rule matching, the text is the first line of standard error with its leading Error:
    // removed; the property list in standard output plays no part.
    QTest::newRow("first plain line without Error:, plist skipped")
        << QStringLiteral("Error: -69842: Could not open image\nsecond line\n") << listing << int(C::commandFailed)
        << QStringLiteral("-69842: Could not open image");
    // Lines holding only spaces or tabs are skipped, and the chosen line is trimmed at both ends.
    QTest::newRow("blank lines and indentation skipped")
        << QStringLiteral("\n \t \n\t  Something went wrong \t\n") << QString() << int(C::commandFailed)
        << QStringLiteral("Something went wrong");
    // Every Error: followed by a space is removed, even twice in a row and mid-line; a lower-case
    // error: stays.
    QTest::newRow("Error: removed wherever it stands")
        << QStringLiteral("attach failed - Error: Error: thing; error: kept") << QString() << int(C::commandFailed)
        << QStringLiteral("attach failed - thing; error: kept");
    // Standard output supplies the text only because standard error is empty.
    QTest::newRow("standard output when standard error is empty")
        << QString() << QStringLiteral("Started erase\n") << int(C::commandFailed) << QStringLiteral("Started erase");
    // When nothing but a property list was printed, the fixed fallback message is the text.
    QTest::newRow("only a property list") << QString() << listing << int(C::commandFailed)
                                          << QStringLiteral("The disk image command failed.");
    QTest::newRow("empty outputs") << QString() << QString() << int(C::commandFailed)
                                   << QStringLiteral("The disk image command failed.");
}

void TestDiskImageService::errorMapping()
{
    QFETCH(QString, standardError);
    QFETCH(QString, standardOutput);
    QFETCH(int, code);
    QFETCH(QString, text);
    // A hand-built result lets the static errorFor be tested without running any tool.
    ProcessResult result;
    result.status = 1;
    result.stderr = standardError.toUtf8();
    result.stdout = standardOutput.toUtf8();
    // error() turns the row's null text into an error without text, matching the rows that carry
    // none.
    QCOMPARE(DiskImageService::errorFor(result), error(VaultError::Code(code), text));
}

// A volume no check can mend: the user reads what it means and what to do,
// the log keeps what the check said (its terms, the tool's internal paths).
void TestDiskImageService::damageBeyondRepairIsSaidInWords_data()
{
    QTest::addColumn<QString>("standardError");
    QTest::addColumn<QString>("detail");
    // The long e2fsck line ends up only in the log; the user gets the fixed sentence compared
    // below.
    QTest::newRow("a check that could not repair it")
        << QStringLiteral("Error: the volume has errors that could not be repaired (e2fsck -f): e2fsck: Bad magic number in "
                          "super-block while trying to open /run/user/0/vault-disktools/disk4/volume\n")
        << QStringLiteral("e2fsck: Bad magic number in super-block while trying to open /run/user/0/vault-disktools/disk4/volume");
    // Not a missing image, though e2fsck's words say so.
    QTest::newRow("a check that could not open it")
        << QStringLiteral("Error: the volume has errors that could not be repaired (e2fsck -f): e2fsck: No such file or "
                          "directory while trying to open /run/user/0/vault-disktools/disk4/volume\n")
        << QStringLiteral("e2fsck: No such file or directory while trying to open");
    // The manual-check wording counts as damage too and gets the same user message.
    QTest::newRow("refused again after its check")
        << QStringLiteral("Error: the volume has errors that need a manual check (e2fsck -f)\n")
        << QStringLiteral("need a manual check (e2fsck -f)");
}

void TestDiskImageService::damageBeyondRepairIsSaidInWords()
{
    QFETCH(QString, standardError);
    QFETCH(QString, detail);
    ProcessResult result;
    result.status = 1;
    result.stderr = standardError.toUtf8();
    // ignoreMessage also makes the test fail if no such warning is logged; the detail is escaped
    // so its parentheses, dots and slashes match literally, and .* allows whatever precedes it.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("damaged beyond repair: .*") + QRegularExpression::escape(detail)));
    // Every row gets the same user-facing text, with none of the tool's words.
    QCOMPARE(DiskImageService::errorFor(result),
             error(VaultError::Code::commandFailed,
                   QStringLiteral("The vault’s contents are damaged beyond repair. If you have a backup of this vault, "
                                  "restore it from the backup.")));
}

void TestDiskImageService::encryptionInfo_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("failure"); // commandFailed text, or null

    // A boolean true and a string uuid are read as they are.
    QTest::newRow("encrypted with uuid")
        << plist("<dict><key>encrypted</key><true/><key>uuid</key><string>0A1B-22</string></dict>") << 0 << true
        << QStringLiteral("0A1B-22") << QString();
    // The integer 1 counts as encrypted, while a uuid that is not a string is dropped rather than
    // failing the call.
    QTest::newRow("number 1 and a uuid of the wrong type")
        << plist("<dict><key>encrypted</key><integer>1</integer><key>uuid</key><integer>5</integer></dict>") << 0
        << true << QString() << QString();
    // A missing encrypted key means not encrypted.
    QTest::newRow("no encrypted key") << plist("<dict><key>uuid</key><string>U</string></dict>") << 0 << false
                                      << QStringLiteral("U") << QString();
    // A zero status is not enough: output with no property list fails, with its first line as the
    // text.
    QTest::newRow("status 0 without a property list")
        << QByteArray("unexpected answer\n") << 0 << false << QString() << QStringLiteral("unexpected answer");
    // The message stands in standard output, which errorFor falls back on because standard error
    // is empty.
    QTest::newRow("tool failure") << QByteArray("hdiutil: isencrypted failed - not recognized\n") << 1 << false
                                  << QString() << QStringLiteral("hdiutil: isencrypted failed - not recognized");
}

void TestDiskImageService::encryptionInfo()
{
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(bool, encrypted);
    QFETCH(QString, uuid);
    QFETCH(QString, failure);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("My Vault.asif"));
    touch(path);
    fakes.answer(QStringLiteral("hdiutil-isencrypted"), output, status);
    DiskImageService service(fakes.runner(), false);

    if (failure.isNull()) {
        const DiskImageService::EncryptionInfo found = awaitTask(service.encryptionInfo(path));
        QCOMPARE(found.encrypted, encrypted);
        // A null uuid column means the service must report none.
        QCOMPARE(found.uuid, uuid.isNull() ? std::nullopt : std::optional<QString>(uuid));
    } else {
        // ::failure names the helper, since the QString column `failure` hides it inside this
        // slot.
        QCOMPARE(::failure(service.encryptionInfo(path)), VaultError::commandFailed(failure));
    }
    const QList<FakeTools::Call> calls = fakes.calls();
    QCOMPARE(calls.size(), 1);
    // The path with its space reaches the tool as one argument.
    QCOMPARE(calls[0].arguments, QStringList({QStringLiteral("isencrypted"), QStringLiteral("-plist"), path}));
}

void TestDiskImageService::encryptionInfoOfMissingImage()
{
    FakeTools fakes;
    DiskImageService service(fakes.runner(), false);
    // A missing image file is reported as imageMissing before any tool runs.
    QCOMPARE(failure(service.encryptionInfo(fakes.file(QStringLiteral("Gone.asif")))), error(VaultError::Code::imageMissing));
    QVERIFY(fakes.calls().isEmpty());
}

void TestDiskImageService::createRefusals_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("wiped");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    using C = VaultError::Code;
    // The sandbox refusal comes before the existing-target check.
    QTest::newRow("sandboxed, even with an existing target") << true << true << password << false << int(C::sandboxUnsupported) << QString();
    QTest::newRow("existing target") << false << true << password << false << int(C::imageAlreadyExists) << QString();
    // An empty secret and a wiped one are refused with the same text.
    QTest::newRow("empty password") << false << false << QByteArray() << false << int(C::invalidPassword)
                                    << QStringLiteral("Enter a password.");
    QTest::newRow("wiped password") << false << false << password << true << int(C::invalidPassword)
                                    << QStringLiteral("Enter a password.");
}

void TestDiskImageService::createRefusals()
{
    QFETCH(bool, sandboxed);
    QFETCH(bool, targetExists);
    QFETCH(QByteArray, password);
    QFETCH(bool, wiped);
    QFETCH(int, code);
    QFETCH(QString, text);

    FakeTools fakes;
    const QString target = fakes.file(QStringLiteral("New.asif"));
    if (targetExists)
        touch(target, "someone else's");
    const SecretPtr secret = SecretBytes::make(QString::fromUtf8(password));
    // A wiped secret counts as empty for the password check.
    if (wiped)
        secret->wipe();
    DiskImageService service(fakes.runner(), sandboxed);

    // 1 << 30 asks for 1073741824 bytes; in these rows the size never reaches a tool.
    QCOMPARE(failure(service.create(target, 1 << 30, QStringLiteral("New"), secret)), error(VaultError::Code(code), text));
    QVERIFY(fakes.calls().isEmpty());
    // A refusal must leave an existing file with its content and must create none.
    QCOMPARE(QFile::exists(target), targetExists);
    if (targetExists)
        QCOMPARE(FakeTools::read(target), QByteArray("someone else's"));
}

void TestDiskImageService::createFailuresLeaveNothing_data()
{
    QTest::addColumn<int>("createStatus");
    QTest::addColumn<QByteArray>("createError");
    QTest::addColumn<QByteArray>("infoOutput");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    using C = VaultError::Code;
    const QString unverified = QStringLiteral("The new image failed encryption verification.");
    // No space left on device in standard error maps to insufficientSpace, with no text.
    QTest::newRow("create tool fails") << 1 << QByteArray("create failed - No space left on device\n") << QByteArray()
                                       << int(C::insufficientSpace) << QString();
    // From here on the create succeeds and the image info rejects the image; a format other than
    // ASIF is refused.
    QTest::newRow("wrong format") << 0 << QByteArray() << imageInfo("UDSP") << int(C::unsupportedImage) << unverified;
    // A 128-bit key fails the same check as an unencrypted image.
    QTest::newRow("128-bit key") << 0 << QByteArray() << imageInfo("ASIF", "<true/>", "<integer>128</integer>")
                                 << int(C::unsupportedImage) << unverified;
    // Encryption given as the integer 0 is read as not encrypted.
    QTest::newRow("not encrypted") << 0 << QByteArray() << imageInfo("ASIF", "<integer>0</integer>")
                                   << int(C::unsupportedImage) << unverified;
    // Missing Encryption Info counts as unverified, not as a parse failure.
    QTest::newRow("no encryption info")
        << 0 << QByteArray() << plist("<dict><key>Image Format</key><string>ASIF</string></dict>")
        << int(C::unsupportedImage) << unverified;
    // Info that prints no property list fails with its own message, with Error: removed.
    QTest::newRow("info prints no property list")
        << 0 << QByteArray() << QByteArray("Error: info unavailable\n") << int(C::commandFailed)
        << QStringLiteral("info unavailable");
}

void TestDiskImageService::createFailuresLeaveNothing()
{
    QFETCH(int, createStatus);
    QFETCH(QByteArray, createError);
    QFETCH(QByteArray, infoOutput);
    QFETCH(int, code);
    QFETCH(QString, text);

    FakeTools fakes;
    // The tool leaves its image behind whatever it answers.
    fakes.hook(QStringLiteral("diskutil-image-create"), "for last; do :; done; printf image > \"$last\"\n");
    // The hook runs before this answer, so even a failing create leaves a file at the temporary
    // path for the service to remove.
    fakes.answer(QStringLiteral("diskutil-image-create"), QByteArray(), createStatus, createError);
    fakes.answer(QStringLiteral("diskutil-image-info"), infoOutput);
    const QString target = fakes.file(QStringLiteral("New.asif"));
    DiskImageService service(fakes.runner(), false);
    // Declared after the setup, so only file calls made from create() onwards are recorded.
    const MainThreadFileCalls mainThread;

    QCOMPARE(failure(service.create(target, 1 << 30, QStringLiteral("New"), SecretBytes::make(QString::fromUtf8(password)))),
             error(VaultError::Code(code), text));
    // Neither the target nor the temporary image may remain after any of these failures.
    QVERIFY(!QFile::exists(target));
    QCOMPARE(leftoversIn(fakes.files()), QStringList());
#ifndef NDEBUG
    // The clean-up, too, keeps off the main thread.
    QCOMPARE(MainThreadFileCalls::seen(), QStringList());
#endif
    // Verification runs only after a successful create: two calls then, one when create itself
    // fails.
    QCOMPARE(fakes.calls().size(), createStatus == 0 ? 2 : 1);
}

void TestDiskImageService::createRenamesOnlyAVerifiedImage()
{
    FakeTools fakes;
    const QString folder = fakes.file(QStringLiteral("Some Folder"));
    // The target sits in a folder of its own, so the leftovers check below sees only this create's
    // temporary files.
    QDir().mkpath(folder);
    // The curly quotes and the space in the name must survive into the final path.
    const QString target = folder + QStringLiteral("/My “Vault”.asif");
    // The verification runs while the image still has its temporary name.
    fakes.hook(QStringLiteral("diskutil-image-create"), "for last; do :; done; printf 'new image' > \"$last\"\n");
    // Exits with failure unless its last argument is an existing file, so the info call succeeds
    // only while the image is at the path it is given.
    fakes.hook(QStringLiteral("diskutil-image-info"), "for last; do :; done; test -f \"$last\" || exit 1\n");
    // Create's own output, a line and an empty dictionary, is not used for the result.
    fakes.answer(QStringLiteral("diskutil-image-create"), "Creating...\n" + plist("<dict/>"));
    fakes.answer(QStringLiteral("diskutil-image-info"), imageInfo());
    const SecretPtr secret = SecretBytes::make(QString::fromUtf8(password));
    DiskImageService service(fakes.runner(), false);

    // 5368709120 bytes is 5 GiB; the number is passed to the tool in decimal as written.
    awaitTask(service.create(target, 5368709120, QStringLiteral("My Vault 2"), secret));

    // The created bytes end up at the target, so the temporary file was moved there and not
    // recreated.
    QCOMPARE(FakeTools::read(target), QByteArray("new image"));
    QCOMPARE(leftoversIn(folder), QStringList());
    // create() must neither wipe nor shorten the caller's secret.
    QCOMPARE(secret->size(), std::size_t(password.size())); // the caller's to wipe

    const QList<FakeTools::Call> calls = fakes.calls();
    QCOMPARE(calls.size(), 2);
    // The temporary path is the last argument of the create call.
    const QString temporary = calls[0].arguments.last();
    // A dot-hidden name in the target's own folder, with an upper-case UUID and the .asif suffix,
    // matched over the whole string.
    QVERIFY2(QRegularExpression(QStringLiteral("\\A") + QRegularExpression::escape(folder)
                                + QStringLiteral("/\\.vault-creating-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.asif\\z"))
                 .match(temporary)
                 .hasMatch(),
             qPrintable(temporary));
    QCOMPARE(calls[0].tool, QStringLiteral("diskutil"));
    // The volume name with its spaces stays a single argument, and --size carries the requested
    // byte count.
    QCOMPARE(calls[0].arguments,
             QStringList({QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                          QStringLiteral("create"), QStringLiteral("--encrypt"), QStringLiteral("blank"),
                          QStringLiteral("--format"), QStringLiteral("ASIF"), QStringLiteral("--size"),
                          QStringLiteral("5368709120"), QStringLiteral("--volumeName"), QStringLiteral("My Vault 2"),
                          QStringLiteral("-fs"), QStringLiteral("APFS"), temporary}));
    // The passphrase goes on standard input, byte for byte, to both calls.
    QCOMPARE(calls[0].stdinBytes, password);
    // Verification runs info on the temporary path, not on the target.
    QCOMPARE(calls[1].arguments, QStringList({QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                              QStringLiteral("--plist"), QStringLiteral("info"), temporary}));
    QCOMPARE(calls[1].stdinBytes, password);
}

void TestDiskImageService::createNeverReplacesATargetThatAppeared()
{
    FakeTools fakes;
    const QString target = fakes.file(QStringLiteral("Raced.asif"));
    fakes.hook(QStringLiteral("diskutil-image-create"), "for last; do :; done; printf ours > \"$last\"\n");
    // Someone else takes the name while the new image is being verified.
    fakes.hook(QStringLiteral("diskutil-image-info"), "printf theirs > '" + target.toUtf8() + "'\n");
    // Both answers succeed, so only the name taken during verification can make create fail.
    fakes.answer(QStringLiteral("diskutil-image-create"), QByteArray());
    fakes.answer(QStringLiteral("diskutil-image-info"), imageInfo());
    DiskImageService service(fakes.runner(), false);

    // The name taken during verification makes create fail as imageAlreadyExists.
    QCOMPARE(failure(service.create(target, 1 << 30, QStringLiteral("V"), SecretBytes::make(QStringLiteral("pw")))),
             error(VaultError::Code::imageAlreadyExists));
    // The other file keeps its content; the verified image is not moved over it.
    QCOMPARE(FakeTools::read(target), QByteArray("theirs"));
    // The temporary image is removed as well.
    QCOMPARE(leftoversIn(fakes.files()), QStringList());
}

void TestDiskImageService::attachSucceeds()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("Vault One.asif"));
    // The mount point is passed on the attach command line.
    const QString mountPoint = fakes.file(QStringLiteral("Mounts/1234"));
    touch(path);
    fakes.answer(QStringLiteral("diskutil-image-attach"), plist("<dict/>"));
    fakes.answer(QStringLiteral("hdiutil-info"),
                 info(image(path, entity("/dev/disk4") + entity("/dev/disk4s1", mountPoint.toUtf8(), "Apple_APFS_Volume"))));
    // The status of the volume query is not looked at.
    fakes.answer(QStringLiteral("diskutil-info"), volumeInfo("9F3C1D2E-1111-2222-3333-444455556666"), 1);
    DiskImageService service(fakes.runner(), false);

    const MountedImage attached =
        awaitTask(service.attach(path, mountPoint, SecretBytes::make(QString::fromUtf8(password))));

    MountedImage expected = mounted(path, QStringLiteral("disk4"), QStringLiteral("disk4s1"), mountPoint);
    expected.volumeUUID = QStringLiteral("9F3C1D2E-1111-2222-3333-444455556666");
    QCOMPARE(attached, expected);
    // After the attach, the service lists images to find its devices, then asks diskutil about the
    // volume device for its UUID.
    QCOMPARE(fakes.commandLines(),
             QStringList({QStringLiteral("diskutil image --stdinpassphrase --plist attach --nobrowse --mountPoint ")
                              + mountPoint + QLatin1Char(' ') + path,
                          QStringLiteral("hdiutil info -plist"), QStringLiteral("diskutil info -plist disk4s1")}));
    // Only the attach call gets the passphrase on standard input.
    QCOMPARE(fakes.calls()[0].stdinBytes, password);
}

void TestDiskImageService::attachWithoutVolumeUUID()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // An attach that prints nothing still counts as success; the devices come from the listing.
    fakes.answer(QStringLiteral("diskutil-image-attach"), QByteArray());
    fakes.answer(QStringLiteral("hdiutil-info"), info(image(path, entity("/dev/disk4") + entity("/dev/disk4s1", QByteArray("/m")))));
    // The volume query fails with no output, which leaves volumeUUID unset without failing the
    // attach.
    fakes.answer(QStringLiteral("diskutil-info"), QByteArray(), 1, "Could not find disk: disk4s1\n");
    DiskImageService service(fakes.runner(), false);

    const MountedImage attached = awaitTask(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw"))));
    QCOMPARE(attached, mounted(path, QStringLiteral("disk4"), QStringLiteral("disk4s1"), QStringLiteral("/m")));
}

// Our tools say when the volume had to be repaired after an unclean stop.
void TestDiskImageService::attachPassesOnARepair()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // The volume-repaired key in the attach output sets repaired on the result.
    fakes.answer(QStringLiteral("diskutil-image-attach"),
                 plist("<dict><key>system-entities</key><array/><key>volume-repaired</key><true/></dict>"));
    fakes.answer(QStringLiteral("hdiutil-info"), info(image(path, entity("/dev/disk4") + entity("/dev/disk4s1", QByteArray("/m")))));
    fakes.answer(QStringLiteral("diskutil-info"), QByteArray(), 1, "Could not find disk: disk4s1\n");
    DiskImageService service(fakes.runner(), false);

    const MountedImage attached = awaitTask(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw"))));
    MountedImage expected = mounted(path, QStringLiteral("disk4"), QStringLiteral("disk4s1"), QStringLiteral("/m"));
    expected.repaired = true;
    // The flag comes only from the attach's own output; the listing that follows reports false.
    QCOMPARE(attached, expected);
    // Listed again, the image says nothing of it.
    QCOMPARE(awaitTask(service.attachedImages()).value(0).repaired, false);
}

void TestDiskImageService::attachRefusals_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<bool>("imageExists");
    QTest::addColumn<bool>("wiped");
    QTest::addColumn<int>("code");

    using C = VaultError::Code;
    // Each refusal happens before any tool runs; only the code is compared.
    QTest::newRow("sandboxed") << true << true << false << int(C::sandboxUnsupported);
    QTest::newRow("image missing") << false << false << false << int(C::imageMissing);
    QTest::newRow("wiped password") << false << true << true << int(C::invalidPassword);
}

void TestDiskImageService::attachRefusals()
{
    QFETCH(bool, sandboxed);
    QFETCH(bool, imageExists);
    QFETCH(bool, wiped);
    QFETCH(int, code);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    if (imageExists)
        touch(path);
    const SecretPtr secret = SecretBytes::make(QStringLiteral("pw"));
    if (wiped)
        secret->wipe();
    DiskImageService service(fakes.runner(), sandboxed);

    const std::optional<VaultError> refused = failure(service.attach(path, QStringLiteral("/m"), secret));
    QVERIFY(refused);
    QCOMPARE(int(refused->code()), code);
    QVERIFY(fakes.calls().isEmpty());
}

void TestDiskImageService::attachOutcomes_data()
{
    QTest::addColumn<int>("attachStatus");
    QTest::addColumn<QByteArray>("attachError");
    QTest::addColumn<int>("listingStatus");
    QTest::addColumn<QByteArray>("listedEntities"); // empty: the image is not listed
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ejected");

    using C = VaultError::Code;
    // The volume entity has a hint but no mount point, so the image is attached but not mounted.
    const QByteArray unmounted = entity("/dev/disk6") + entity("/dev/disk6s1", std::nullopt, "Apple_APFS_Volume");
    // Here the volume is mounted at /m.
    const QByteArray withMount = entity("/dev/disk6") + entity("/dev/disk6s1", QByteArray("/m"));

    // A failed attach is followed by a listing; here the image is not listed, so nothing is
    // ejected and the attach's error stands.
    QTest::newRow("wrong password") << 1 << QByteArray("attach failed - Incorrect passphrase\n") << 0 << QByteArray()
                                    << int(C::incorrectPassword) << QString() << false;
    // Left attached but unmounted after a failure: the whole disk is ejected, and the attach's own
    // error is still thrown.
    QTest::newRow("failure left it attached without mount: ejected")
        << 1 << QByteArray("mount failed\n") << 0 << unmounted << int(C::commandFailed) << QStringLiteral("mount failed") << true;
    // A listed image that has a mount point is not touched.
    QTest::newRow("failure while listed with a mount point: left alone")
        << 1 << QByteArray("mount failed\n") << 0 << withMount << int(C::commandFailed) << QStringLiteral("mount failed") << false;
    // If the listing fails as well, the attach's error is reported, not the listing's.
    QTest::newRow("failure and the listing fails: the attach's error")
        << 1 << QByteArray("Authentication error\n") << 1 << QByteArray() << int(C::incorrectPassword) << QString() << false;
    // A successful attach whose volume has no mount point fails as attachedButNotMounted and is
    // not ejected.
    QTest::newRow("success without mount") << 0 << QByteArray() << 0 << unmounted << int(C::attachedButNotMounted)
                                           << QString() << false;
    // Success, but the image is missing from the listing.
    QTest::newRow("success but not listed") << 0 << QByteArray() << 0 << QByteArray() << int(C::commandFailed)
                                            << QStringLiteral("The disk image did not appear after attaching.") << false;
    // After a successful attach, a failing listing's own error is thrown.
    QTest::newRow("success and the listing fails") << 0 << QByteArray() << 1 << QByteArray() << int(C::commandFailed)
                                                   << QStringLiteral("listing failed") << false;
}

void TestDiskImageService::attachOutcomes()
{
    QFETCH(int, attachStatus);
    QFETCH(QByteArray, attachError);
    QFETCH(int, listingStatus);
    QFETCH(QByteArray, listedEntities);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, ejected);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    fakes.answer(QStringLiteral("diskutil-image-attach"), QByteArray(), attachStatus, attachError);
    // An empty column gives an image list without this image.
    const QByteArray listed = listedEntities.isEmpty() ? QByteArray() : image(path, listedEntities);
    // A failing listing prints nothing on standard output and its message on standard error.
    fakes.answer(QStringLiteral("hdiutil-info"), listingStatus == 0 ? info(listed) : QByteArray(), listingStatus,
                 listingStatus == 0 ? QByteArray() : QByteArray("listing failed\n"));
    // The eject answer is there for every row; only the ejected rows may call it.
    fakes.answer(QStringLiteral("diskutil-eject"), QByteArray(), 0);
    DiskImageService service(fakes.runner(), false);

    QCOMPARE(failure(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw")))),
             error(VaultError::Code(code), text));
    const QStringList lines = fakes.commandLines();
    // The attach and the listing run in every row; the eject adds a third command only where the
    // row expects it.
    QCOMPARE(lines.size(), ejected ? 3 : 2);
    QCOMPARE(lines[1], QStringLiteral("hdiutil info -plist"));
    if (ejected)
        QCOMPARE(lines[2], QStringLiteral("diskutil eject disk6"));
}

void TestDiskImageService::attachThatDoesNotFinishIsCleanedUp()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // The attach never ends by itself (its hook goes once the tool was
    // stopped); the limit is one for every run, so it leaves the listing and
    // the eject that follow ample time on a loaded machine.
    fakes.hook(QStringLiteral("diskutil-image-attach"), "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
    fakes.answer(QStringLiteral("diskutil-image-attach"), QByteArray());
    fakes.answer(QStringLiteral("hdiutil-info"),
                 info(image(path, entity("/dev/disk9") + entity("/dev/disk9s1", std::nullopt, "Apple_APFS_Volume"))));
    fakes.answer(QStringLiteral("diskutil-eject"), QByteArray());
    ProcessRunner runner = fakes.runner();
    // Lowers the runner's time limit so that the hanging attach is cut off within seconds.
    runner.setTimeLimit(3s, 200ms);
    DiskImageService service(runner, false);

    // The timeout becomes commandFailed with this text.
    QCOMPARE(failure(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw")))),
             VaultError::commandFailed(QStringLiteral("The disk image command did not finish.")));
    const QStringList lines = fakes.commandLines();
    // Even after a timeout, the service lists images and ejects the whole disk, disk9, whose
    // volume has no mount point.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.mid(1), QStringList({QStringLiteral("hdiutil info -plist"), QStringLiteral("diskutil eject disk9")}));
}

void TestDiskImageService::detach_data()
{
    QTest::addColumn<bool>("attached");
    QTest::addColumn<int>("ejectStatus");
    QTest::addColumn<QByteArray>("ejectError");
    QTest::addColumn<bool>("stillListed");
    QTest::addColumn<int>("code"); // -1: success
    QTest::addColumn<QString>("text");

    using C = VaultError::Code;
    // When the first listing does not show the image, detach succeeds without ejecting or listing
    // again.
    QTest::newRow("not attached: nothing ejected") << false << 0 << QByteArray() << false << -1 << QString();
    // The second listing decides the outcome: the image is gone, so detach succeeds.
    QTest::newRow("ejected") << true << 0 << QByteArray() << false << -1 << QString();
    // A failing eject is ignored when the second listing no longer shows the image.
    QTest::newRow("eject failed but the image went") << true << 1 << QByteArray("odd\n") << false << -1 << QString();
    // Still listed after a busy eject: the eject's error is thrown, with the dissenting
    // application named.
    QTest::newRow("busy, blocker named")
        << true << 1
        << QByteArray("Unmount of disk7 failed: at least one volume could not be unmounted\n"
                      "Unmount was dissented by PID 812 (/Applications/Preview.app/Contents/MacOS/Preview)\n")
        << true << int(C::busy) << QStringLiteral("Preview");
    // Still listed after a successful eject gives stillAttached.
    QTest::newRow("eject succeeded, still attached") << true << 0 << QByteArray() << true << int(C::stillAttached) << QString();
}

void TestDiskImageService::detach()
{
    QFETCH(bool, attached);
    QFETCH(int, ejectStatus);
    QFETCH(QByteArray, ejectError);
    QFETCH(bool, stillListed);
    QFETCH(int, code);
    QFETCH(QString, text);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // The partition comes before the whole disk in this entity list, and disk7 is still the one
    // ejected.
    const QByteArray listed = image(path, entity("/dev/disk7s1", QByteArray("/m")) + entity("/dev/disk7"));
    // Call 1 of hdiutil info gets the listing before the eject, call 2 the one after.
    fakes.answer(QStringLiteral("hdiutil-info"), info(attached ? listed : QByteArray()), 0, {}, 1);
    fakes.answer(QStringLiteral("hdiutil-info"), info(stillListed ? listed : QByteArray()), 0, {}, 2);
    fakes.answer(QStringLiteral("diskutil-eject"), QByteArray(), ejectStatus, ejectError);
    DiskImageService service(fakes.runner(), false);

    if (code < 0)
        awaitTask(service.detach(path));
    else
        QCOMPARE(failure(service.detach(path)), error(VaultError::Code(code), text));
    // When the image is attached, detach lists, ejects the whole disk and lists again, whatever
    // the outcome.
    const QStringList expected = attached ? QStringList{QStringLiteral("hdiutil info -plist"), QStringLiteral("diskutil eject disk7"),
                                                        QStringLiteral("hdiutil info -plist")}
                                          : QStringList{QStringLiteral("hdiutil info -plist")};
    QCOMPARE(fakes.commandLines(), expected);
}

void TestDiskImageService::changePassphraseRefusals_data()
{
    QTest::addColumn<QByteArray>("oldPassword");
    QTest::addColumn<QByteArray>("newPassword");
    QTest::addColumn<QString>("text");

    const QString lineBreaks = QStringLiteral("Passwords can’t contain line breaks.");
    // The success case sends both passwords on standard input joined by a line feed, so a CR or LF
    // in either one is refused.
    QTest::newRow("carriage return in the old") << QByteArray("old\rpw") << QByteArray("new pw") << lineBreaks;
    QTest::newRow("line feed in the new") << QByteArray("old pw") << QByteArray("new\n") << lineBreaks;
    // The line-break check comes before the empty check, even when the old password is empty.
    QTest::newRow("line break wins over empty") << QByteArray() << QByteArray("\r\n") << lineBreaks;
    QTest::newRow("empty new") << QByteArray("old pw") << QByteArray() << QStringLiteral("Enter a password.");
    QTest::newRow("empty old") << QByteArray() << QByteArray("new pw") << QStringLiteral("Enter a password.");
}

void TestDiskImageService::changePassphraseRefusals()
{
    QFETCH(QByteArray, oldPassword);
    QFETCH(QByteArray, newPassword);
    QFETCH(QString, text);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    const SecretPtr oldSecret = SecretBytes::make(QString::fromUtf8(oldPassword));
    const SecretPtr newSecret = SecretBytes::make(QString::fromUtf8(newPassword));
    DiskImageService service(fakes.runner(), false);

    // Refusals happen before any tool runs and leave both secrets at their full size.
    QCOMPARE(failure(service.changePassphrase(path, oldSecret, newSecret)), VaultError::invalidPassword(text));
    QVERIFY(fakes.calls().isEmpty());
    QCOMPARE(oldSecret->size(), std::size_t(oldPassword.size()));
    QCOMPARE(newSecret->size(), std::size_t(newPassword.size()));
}

void TestDiskImageService::changePassphraseWipesOnlyItsJoinedHolder_data()
{
    QTest::addColumn<QString>("outcome");
    // Each outcome must end with the joined secret wiped.
    QTest::newRow("success") << QStringLiteral("success");
    QTest::newRow("wrong old password") << QStringLiteral("incorrect");
    QTest::newRow("tool cannot be started") << QStringLiteral("missing");
}

void TestDiskImageService::changePassphraseWipesOnlyItsJoinedHolder()
{
    QFETCH(QString, outcome);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    if (outcome == QLatin1String("incorrect"))
        fakes.answer(QStringLiteral("diskutil-image-chpass"), QByteArray(), 1, "Error: Incorrect passphrase\n");
    else
        fakes.answer(QStringLiteral("diskutil-image-chpass"), plist("<dict/>"));
    // Removing the fake diskutil makes the run fail at its start.
    if (outcome == QLatin1String("missing"))
        QFile::remove(fakes.toolPath(QStringLiteral("diskutil")));

    ProcessRunner runner = fakes.runner();
    SecretPtr handedToTool;
    // The observer records the secret handed to the runner, so the test can inspect it after the
    // call.
    runner.setObserver([&handedToTool](SystemTool, const QStringList &, const SecretPtr &secret) { handedToTool = secret; });
    // 12 characters but 13 bytes in UTF-8, because ä takes two.
    const SecretPtr oldSecret = SecretBytes::make(QStringLiteral("alt pässwort"));
    const SecretPtr newSecret = SecretBytes::make(QStringLiteral("new one"));
    DiskImageService service(runner, false);

    auto task = service.changePassphrase(path, oldSecret, newSecret);
    if (outcome == QLatin1String("success")) {
        awaitTask(std::move(task));
        const QList<FakeTools::Call> calls = fakes.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].arguments, QStringList({QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                                  QStringLiteral("--plist"), QStringLiteral("chpass"), path}));
        // Standard input is the old password, a line feed and the new one, each in UTF-8.
        QCOMPARE(calls[0].stdinBytes, QByteArray("alt p\xc3\xa4sswort\nnew one"));
    } else if (outcome == QLatin1String("incorrect")) {
        QCOMPARE(failure(std::move(task)), error(VaultError::Code::incorrectPassword));
    } else {
        try {
            awaitTask(std::move(task));
            QFAIL("a missing tool must fail");
        } catch (const SystemError &error) {
            // Failing to start the tool is thrown as a SystemError with ENOENT, not mapped to a
            // VaultError.
            QCOMPARE(error.code(), ENOENT);
        }
    }

    QVERIFY(handedToTool);
    // The runner got a secret of its own built for this call, neither the old nor the new one.
    QVERIFY(handedToTool != oldSecret && handedToTool != newSecret);
    // That joined secret is emptied after success, after a refusal by the tool, and after a
    // failure to start alike.
    QVERIFY(handedToTool->isEmpty());
    // The caller's secrets keep their sizes: 13 bytes and 7.
    QCOMPARE(oldSecret->size(), std::size_t(13));
    QCOMPARE(newSecret->size(), std::size_t(7));
}

void TestDiskImageService::resizeRefusesAnAttachedImage()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // The image is listed with a mount point, so it counts as attached.
    fakes.answer(QStringLiteral("hdiutil-info"), info(image(path, entity("/dev/disk3") + entity("/dev/disk3s1", QByteArray("/m")))));
    fakes.answer(QStringLiteral("diskutil-image-resize"), QByteArray());
    DiskImageService service(fakes.runner(), false);

    // 2147483648 is 2 GiB; the resize is refused as requiresLocked.
    QCOMPARE(failure(service.resize(path, 2147483648, SecretBytes::make(QStringLiteral("pw")))),
             error(VaultError::Code::requiresLocked));
    // The refusal comes after the listing and before any resize command.
    QCOMPARE(fakes.commandLines(), QStringList{QStringLiteral("hdiutil info -plist")});
}

void TestDiskImageService::resizeRuns()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("My V.asif"));
    touch(path);
    // An empty listing, so the image counts as not attached.
    fakes.answer(QStringLiteral("hdiutil-info"), info(QByteArray()));
    // The first resize prints no property list and still succeeds, because its output is not
    // parsed.
    fakes.answer(QStringLiteral("diskutil-image-resize"), QByteArray("not a property list"), 0, {}, 1);
    // The second resize fails with not enough space, which maps to insufficientSpace.
    fakes.answer(QStringLiteral("diskutil-image-resize"), QByteArray(), 1, "Error: not enough space\n", 2);
    DiskImageService service(fakes.runner(), false);

    awaitTask(service.resize(path, 2147483648, SecretBytes::make(QStringLiteral("pw"))));
    QCOMPARE(failure(service.resize(path, 9000000000, SecretBytes::make(QStringLiteral("pw")))),
             error(VaultError::Code::insufficientSpace));

    const QList<FakeTools::Call> calls = fakes.calls();
    // Each resize runs a listing first, giving listing, resize, listing, resize.
    QCOMPARE(calls.size(), 4);
    // The resize gets --size and the byte count without --plist, and the password on stdin.
    QCOMPARE(calls[1].arguments, QStringList({QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                              QStringLiteral("resize"), QStringLiteral("--size"),
                                              QStringLiteral("2147483648"), path}));
    QCOMPARE(calls[1].stdinBytes, QByteArray("pw"));
}

// A resize, and an attach that may repair a large volume, may run longer
// than the runner's limit for other tools (the tool holds a stop request
// back, so the limit would only end in a kill).
void TestDiskImageService::volumeWorkOutlastsTheRunnersLimit()
{
    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    touch(path);
    // No image is listed, so neither the resize nor the attach is refused for being attached.
    fakes.answer(QStringLiteral("hdiutil-info"), info(QByteArray()));
    // The slow tools take well over the limit, which in turn leaves every
    // other run (the listing before a resize, the look after an attach)
    // ample time on a loaded machine.
    fakes.hook(QStringLiteral("diskutil-image-resize"), "sleep 8\n");
    // resizeLimits also calls diskutil image resize, so this key answers it too and it also sleeps
    // eight seconds.
    fakes.answer(QStringLiteral("diskutil-image-resize"), plist("<dict><key>current</key><integer>1</integer>"
                                                                "<key>min</key><integer>1</integer>"
                                                                "<key>max</key><integer>9</integer></dict>"));
    ProcessRunner runner = fakes.runner();
    // Five seconds: below the eight-second hooks, and well above a normal run.
    runner.setTimeLimit(5s, 200ms);
    DiskImageService service(runner, false);

    // The limit holds for the other tools...
    QCOMPARE(failure(service.resizeLimits(path, SecretBytes::make(QStringLiteral("pw")))),
             VaultError::commandFailed(QStringLiteral("The disk image command did not finish.")));
    // ...and a resize gets the time its volume needs...
    QCOMPARE(failure(service.resize(path, qint64(64) << 30, SecretBytes::make(QStringLiteral("pw")))), std::nullopt);

    // ...and so does the attach of a large image (a small one does not).
    fakes.hook(QStringLiteral("diskutil-image-attach"), "sleep 8\n");
    // The eject answer is ready in case the timed-out attach leaves something to eject.
    fakes.answer(QStringLiteral("diskutil-image-attach"), plist("<dict/>"));
    fakes.answer(QStringLiteral("diskutil-eject"), QByteArray());
    // The image file holds five bytes here, so the attach gets the ordinary limit and times out.
    QCOMPARE(failure(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw")))),
             VaultError::commandFailed(QStringLiteral("The disk image command did not finish.")));
    QFile large(path);
    // Growing the file to 64 GiB (68719476736 bytes) is enough for the attach to be given more
    // time.
    QVERIFY(large.resize(qint64(64) << 30));
    // The listing now shows the image mounted at /m, so the attach can complete.
    fakes.answer(QStringLiteral("hdiutil-info"), info(image(path, entity("/dev/disk4") + entity("/dev/disk4s1", QByteArray("/m")))));
    fakes.answer(QStringLiteral("diskutil-info"), QByteArray(), 1);
    // The volume query fails, which does not fail the attach; the call succeeds after the
    // eight-second sleep.
    QCOMPARE(failure(service.attach(path, QStringLiteral("/m"), SecretBytes::make(QStringLiteral("pw")))), std::nullopt);
}

void TestDiskImageService::resizeLimits_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure"); // null: succeeds with 1 GiB, 512 MiB, 8 TiB

    // min given as <real> is accepted like an integer.
    QTest::newRow("all three")
        << plist("<dict><key>current</key><integer>1073741824</integer><key>min</key><real>536870912</real>"
                 "<key>max</key><integer>8796093022208</integer></dict>")
        << 0 << QString();
    // Without max the call fails; with only a property list printed, the fallback message is the
    // text.
    QTest::newRow("max missing, only the property list")
        << plist("<dict>\n<key>current</key>\n<integer>1</integer>\n<key>min</key>\n<integer>1</integer>\n</dict>") << 0
        << QStringLiteral("The disk image command failed.");
    // Here the line before the property list becomes the failure text.
    QTest::newRow("max missing, a line before the list")
        << "Resize limits:\n" + plist("<dict><key>current</key><integer>1</integer><key>min</key><integer>1</integer></dict>")
        << 0 << QStringLiteral("Resize limits:");
    // A failing status gives the first line of the output as the text.
    QTest::newRow("tool failure") << QByteArray("could not open image\n") << 1 << QStringLiteral("could not open image");
}

void TestDiskImageService::resizeLimits()
{
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(QString, failure);

    FakeTools fakes;
    const QString path = fakes.file(QStringLiteral("V.asif"));
    fakes.answer(QStringLiteral("diskutil-image-resize"), output, status);
    DiskImageService service(fakes.runner(), false);

    auto task = service.resizeLimits(path, SecretBytes::make(QStringLiteral("pw")));
    // On success the three values come back in the order current, min, max.
    if (failure.isNull())
        QCOMPARE(awaitTask(std::move(task)),
                 (DiskImageService::ResizeLimits{1073741824, 536870912, 8796093022208}));
    else
        QCOMPARE(::failure(std::move(task)), VaultError::commandFailed(failure));
    const QList<FakeTools::Call> calls = fakes.calls();
    QCOMPARE(calls.size(), 1);
    // The limits query calls resize with --plist and no size.
    QCOMPARE(calls[0].arguments, QStringList({QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                              QStringLiteral("--plist"), QStringLiteral("resize"), path}));
    QCOMPARE(calls[0].stdinBytes, QByteArray("pw"));
}

void TestDiskImageService::totalBytes_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("total"); // -1: none
    QTest::addColumn<bool>("fails");

    // imageInfo() carries Total Bytes 1073741824.
    QTest::newRow("size info") << imageInfo() << 0 << qint64(1073741824) << false;
    // A missing Size Info gives no total instead of a failure.
    QTest::newRow("no size info") << plist("<dict><key>Image Format</key><string>ASIF</string></dict>") << 0
                                  << qint64(-1) << false;
    // A Total Bytes that is not an integer is passed over in the same way.
    QTest::newRow("total bytes no number")
        << plist("<dict><key>Size Info</key><dict><key>Total Bytes</key><string>1 GB</string></dict></dict>") << 0
        << qint64(-1) << false;
    // Only the tool's failure is an error, with the fallback text because nothing was printed.
    QTest::newRow("tool failure") << QByteArray() << 1 << qint64(-1) << true;
}

void TestDiskImageService::totalBytes()
{
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(qint64, total);
    QFETCH(bool, fails);

    FakeTools fakes;
    fakes.answer(QStringLiteral("diskutil-image-info"), output, status);
    DiskImageService service(fakes.runner(), false);

    auto task = service.totalBytes(fakes.file(QStringLiteral("V.asif")), SecretBytes::make(QStringLiteral("pw")));
    if (fails)
        QCOMPARE(failure(std::move(task)), VaultError::commandFailed(QStringLiteral("The disk image command failed.")));
    else
        QCOMPARE(awaitTask(std::move(task)), total < 0 ? std::nullopt : std::optional<qint64>(total));
}

// Runs the slots under a QCoreApplication, without a GUI; the event loop in awaitTask's waitFor
// runs under it.
QTEST_GUILESS_MAIN(TestDiskImageService)
#include "tst_DiskImageService.moc"
