// Small volumes with random bytes of their metadata changed, opened by the
// volume server's code in this process and worked on as programs do: none
// crashes the server or keeps it busy. A fixed seed, so that a run that fails
// fails again; scripts/fuzz-volume searches further with libFuzzer.

#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"
#include "VolumeExplorer.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

class tst_MutatedVolumes : public QObject
{
    Q_OBJECT

    // Volumes with metadata checksums, which catch most changed bytes, and
    // without, where the changes reach the code that reads the structures.
    std::vector<unsigned char> seeds[2];

private slots:
    // A 4 MiB volume as the tools make them, with folders, files of several
    // sizes, a hole, links and attributes, made by mke2fs from a folder.
    void initTestCase()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString tree = folder.filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/folder/inner")));
        for (int i = 0; i < 40; ++i) {
            QFile file(tree + QStringLiteral("/folder/f%1").arg(i));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(i * 997, char('a' + i % 26)));
        }
        QFile large(tree + QStringLiteral("/folder/inner/large.bin"));
        QVERIFY(large.open(QIODevice::WriteOnly));
        large.write(QByteArray(300000, 'L'));
        large.seek(900000);
        large.write("end");
        large.close();
        QVERIFY(QFile::link(QStringLiteral("folder/f1"), tree + QStringLiteral("/link")));
        QVERIFY(QFile::link(QString(200, QLatin1Char('t')), tree + QStringLiteral("/long-link")));
        for (int kind = 0; kind < 2; ++kind) {
            const QString plain = folder.filePath(QStringLiteral("volume%1.ext4").arg(kind));
            const ProgramRun made = formatSmallVolume(
                plain, {QStringLiteral("-O"), kind ? QStringLiteral("^metadata_csum") : QStringLiteral("metadata_csum"), QStringLiteral("-d"), tree},
                seeds[kind]);
            if (made.status == -1)
                QSKIP("mkfs.ext4 is not installed");
            QVERIFY2(made.status == 0, made.err.constData());
        }
    }

    // The seed itself is explored without a refusal.
    void theSeedsOpenWhole()
    {
        for (const std::vector<unsigned char> &seed : seeds) {
            MemoryVolume volume(seed);
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            const Exploration seen = explore(opened);
            QCOMPARE(seen.refused, std::size_t(0));
            QVERIFY(seen.names > 40);
            QCOMPARE(opened.close(), 0);
        }
    }

    void mutatedVolumesNeverCrashOrHang()
    {
        QRandomGenerator random(2026);
        std::size_t opened = 0, refused = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 1000; ++round) {
            const std::vector<unsigned char> &seed = seeds[round % 2];
            // Where mke2fs puts the metadata of so small a volume: superblock,
            // descriptors, bitmaps, inode tables, then the folders' blocks.
            const std::size_t metadata = std::min<std::size_t>(seed.size(), 512 << 10);
            std::vector<unsigned char> bytes = seed;
            const int changes = 1 + int(random.bounded(8));
            for (int k = 0; k < changes; ++k) {
                const std::size_t at = 1024 + random.bounded(int(metadata - 1024));
                switch (random.bounded(3)) {
                case 0: bytes[at] = static_cast<unsigned char>(random.generate()); break;
                case 1: bytes[at] ^= static_cast<unsigned char>(1U << random.bounded(8)); break;
                default: bytes[at] = random.bounded(2) ? 0xff : 0x00; break;
                }
            }
            QElapsedTimer one;
            one.start();
            MemoryVolume volume(std::move(bytes));
            try {
                ExtVolume volumeOpened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
                explore(volumeOpened);
                volumeOpened.close();
                ++opened;
            } catch (const std::exception &) {
                ++refused;
            }
            QVERIFY2(one.elapsed() < 5000, qPrintable(QStringLiteral("round %1 took %2 ms").arg(round).arg(one.elapsed())));
        }
        qInfo("%zu mutated volumes opened, %zu refused, in %lld ms", opened, refused, clock.elapsed());
        QVERIFY(opened > 300);
    }
};

QTEST_GUILESS_MAIN(tst_MutatedVolumes)
#include "tst_MutatedVolumes.moc"
