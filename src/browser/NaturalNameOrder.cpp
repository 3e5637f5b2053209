/*
 * Orders file names by ICU collation with numeric collation on, so digit runs compare as numbers,
 * at secondary strength. compare checks one pair, sortedIndexes builds a sort key for every item
 * and sorts the keys, and sort reorders a list by those indexes. Keys are built in slices of 8192
 * items; more than one slice is spread over the fan-out pool, each task using its own clone of the
 * collator. Names the collator finds equal are ordered by exact text and then by URL path.
 */
#include "NaturalNameOrder.h"

#include "FanOutPool.h"

#include <QLocale>
#include <QtConcurrent>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <unicode/ucol.h>

namespace {

// The C locale has no collation rules of its own: English stands in.
QByteArray collationLocale()
{
    const QLocale system;
    return system.language() == QLocale::C ? QByteArrayLiteral("en_US") : system.name().toLatin1();
}

UCollator *openCollator()
{
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open(collationLocale().constData(), &status);
    // A locale ICU cannot open falls back to the root locale, named by the empty string.
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);
    }
    ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    // Secondary strength: accents count, case does not.
    ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    return collator;
}

const UChar *utf16(const QString &text)
{
    // QString stores UTF-16, so its buffer passes to ICU without conversion.
    return reinterpret_cast<const UChar *>(text.utf16());
}

// The sort keys of a run of names, one after another in one buffer, so that
// comparing two keys reads memory that lies together.
struct KeyRun {
    std::string bytes;
    std::vector<size_t> offsets;
};

void appendKey(UCollator *collator, const QString &name, KeyRun &run)
{
    // The offset is taken before the key is appended, so offsets[k] is where the k-th key of the
    // run starts.
    run.offsets.push_back(run.bytes.size());
    uint8_t local[256];
    // ucol_getSortKey returns the full length it needs, trailing NUL included, even when the
    // buffer is too small; 256 bytes on the stack cover most names.
    int32_t length = ucol_getSortKey(collator, utf16(name), int32_t(name.size()), local, int32_t(sizeof local));
    if (length <= int32_t(sizeof local)) {
        run.bytes.append(reinterpret_cast<const char *>(local), size_t(length));
        return;
    }
    const size_t start = run.bytes.size();
    // Longer keys are written straight into the run's buffer by a second call, sized to the length
    // the first call reported.
    run.bytes.resize(start + size_t(length));
    length = ucol_getSortKey(collator, utf16(name), int32_t(name.size()),
                             reinterpret_cast<uint8_t *>(run.bytes.data() + start), length);
    run.bytes.resize(start + size_t(length));
}

} // namespace

NaturalNameOrder::NaturalNameOrder()
    : m_collator(openCollator(), ucol_close)
{
}

int NaturalNameOrder::compare(const QString &a, const QString &b) const
{
    const UCollationResult result = ucol_strcoll(m_collator.get(), utf16(a), int32_t(a.size()), utf16(b), int32_t(b.size()));
    if (result != UCOL_EQUAL)
        return result == UCOL_LESS ? -1 : 1;
    // Names that differ only in case collate equal; the exact text comparison keeps the order
    // total.
    return a.compare(b);
}

std::vector<qsizetype> NaturalNameOrder::sortedIndexes(const QList<FileItem> &items) const
{
    constexpr qsizetype slice = 8192;
    const qsizetype count = items.size();
    // For 20000 items this is (20000 + 8191) / 8192 = 3 runs; no items give no runs.
    std::vector<KeyRun> runs(size_t((count + slice - 1) / slice));
    auto makeKeys = [&](size_t run, UCollator *collator) {
        const qsizetype begin = qsizetype(run) * slice;
        const qsizetype end = std::min(begin + slice, count);
        runs[run].offsets.reserve(size_t(end - begin));
        for (qsizetype i = begin; i < end; ++i)
            appendKey(collator, items.at(i).name, runs[run]);
    };
    // A single slice is keyed on the calling thread with the shared collator.
    if (runs.size() <= 1) {
        if (!runs.empty())
            makeKeys(0, m_collator.get());
    } else {
        std::vector<size_t> indexes(runs.size());
        std::iota(indexes.begin(), indexes.end(), size_t(0));
        // A collator is used by one thread at a time: each run has a clone.
        QtConcurrent::blockingMap(fanOutPool(), indexes, [&](size_t run) {
            UErrorCode status = U_ZERO_ERROR;
            const std::unique_ptr<UCollator, void (*)(UCollator *)> clone(ucol_clone(m_collator.get(), &status), ucol_close);
            makeKeys(run, clone.get());
        });
    }

    struct Entry {
        const char *key; // NUL-terminated, as ICU makes sort keys
        qsizetype index;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        // For i = 10000 this is run 10000 / 8192 = 1, key 10000 % 8192 = 1808 within it.
        const KeyRun &run = runs[size_t(i / slice)];
        entries.push_back({run.bytes.data() + run.offsets[size_t(i % slice)], i});
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
        // Comparing the key bytes gives the same order as ucol_strcoll; equal keys fall back to
        // the exact name, then the URL path, so equal names still come out in a fixed order.
        if (const int byKey = std::strcmp(a.key, b.key))
            return byKey < 0;
        if (const int byText = items.at(a.index).name.compare(items.at(b.index).name))
            return byText < 0;
        return items.at(a.index).url.path() < items.at(b.index).url.path();
    });
    std::vector<qsizetype> result;
    result.reserve(entries.size());
    for (const Entry &entry : entries)
        result.push_back(entry.index);
    return result;
}

void NaturalNameOrder::sort(QList<FileItem> &items, Qt::SortOrder order) const
{
    std::vector<qsizetype> indexes = sortedIndexes(items);
    // Reversing also reverses the tie-breaks, so descending is the exact mirror of ascending.
    if (order == Qt::DescendingOrder)
        std::reverse(indexes.begin(), indexes.end());
    QList<FileItem> sorted;
    sorted.reserve(items.size());
    for (const qsizetype index : indexes)
        sorted.append(std::move(items[index]));
    items = std::move(sorted);
}
