#pragma once

// What a disk may hold after a power cut, rebuilt from the log an
// image_recorder kept of an image's writes, size changes and fsyncs: the
// state at a flush; at a point between flushes with each 4 KiB page, or each
// 512-byte sector, in any of the versions it passed through since the last
// completed flush; or the exact state a SIGKILL leaves (every write so far,
// as the host's page cache keeps them).

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstring>
#include <map>

struct LogRecord {
    char kind = 0;       // 'I' start, 'W' write, 'T' size change, 'S' fsync, 'M' marker
    quint64 a = 0;       // offset, size or datasync flag
    quint64 length = 0;  // bytes of a write or a marker
    qsizetype data = 0;  // where those bytes lie in the log
};

class ImageLog
{
public:
    // Reads a whole log; an empty text when it is sound, else why not.
    QString load(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the log %1").arg(path);
        m_bytes = file.readAll();
        m_records.clear();
        qsizetype at = 0;
        while (at < m_bytes.size()) {
            if (m_bytes.size() - at < 24)
                return QStringLiteral("the log ends inside a record at byte %1").arg(at);
            quint64 header[3];
            std::memcpy(header, m_bytes.constData() + at, sizeof header);
            at += 24;
            LogRecord record{char(header[0]), header[1], header[2], at};
            if (header[2] > quint64(m_bytes.size() - at))
                return QStringLiteral("the log ends inside the data of record %1").arg(m_records.size());
            at += qsizetype(header[2]);
            m_records.append(record);
        }
        if (m_records.isEmpty() || m_records.first().kind != 'I')
            return QStringLiteral("the log does not start with the image's size");
        return {};
    }

    const QList<LogRecord> &records() const { return m_records; }
    QByteArray data(const LogRecord &record) const { return m_bytes.mid(record.data, qsizetype(record.length)); }
    const char *bytes(const LogRecord &record) const { return m_bytes.constData() + record.data; }
    quint64 initialSize() const { return m_records.first().a; }

    // The markers in order, with the index of their record.
    QList<std::pair<qsizetype, QByteArray>> markers() const
    {
        QList<std::pair<qsizetype, QByteArray>> found;
        for (qsizetype i = 0; i < m_records.size(); ++i) {
            if (m_records[i].kind == 'M')
                found.append({i, data(m_records[i])});
        }
        return found;
    }

private:
    QByteArray m_bytes;
    QList<LogRecord> m_records;
};

struct CrashState {
    enum Kind { Flush, Page, Sector, Kill };
    int index = 0;
    Kind kind = Kill;
    qsizetype at = 0; // the records before this one were issued before the cut
    quint64 seed = 0; // which versions the pages or sectors keep

    static QString kindName(Kind kind)
    {
        switch (kind) {
        case Flush:
            return QStringLiteral("flush");
        case Page:
            return QStringLiteral("page");
        case Sector:
            return QStringLiteral("sector");
        case Kill:
            return QStringLiteral("kill");
        }
        return {};
    }
};

// Which states a run checks: every flush while the budget allows (else an
// even sample of them), the rest split between page and sector states and
// kills at random points. The same log, count and seed give the same plan,
// and each state's own choices depend only on the seed and its index.
// Within the records from `from` to `to` only, when given.
inline QList<CrashState> planCrashStates(const ImageLog &log, int count, quint64 seed, qsizetype from = 0, qsizetype to = -1)
{
    if (to < 0 || to > log.records().size())
        to = log.records().size();
    QList<qsizetype> flushes;
    QList<qsizetype> writes;
    for (qsizetype i = from; i < to; ++i) {
        if (log.records()[i].kind == 'S')
            flushes.append(i);
        else if (log.records()[i].kind == 'W' || log.records()[i].kind == 'T')
            writes.append(i);
    }
    QList<CrashState> plan;
    if (writes.isEmpty() || count <= 0)
        return plan;
    const quint64 drawn = seed ^ quint64(from) * 0x9e3779b97f4a7c15u;
    QRandomGenerator random(quint32(drawn ^ (drawn >> 32)));
    const int flushStates = int(std::min<qsizetype>(flushes.size(), std::max(1, count / 4)));
    for (int i = 0; i < flushStates; ++i) {
        const qsizetype flush = flushes[qsizetype(qint64(i) * flushes.size() / flushStates)];
        plan.append(CrashState{int(plan.size()), CrashState::Flush, flush + 1, 0});
    }
    const CrashState::Kind others[] = {CrashState::Page, CrashState::Sector, CrashState::Kill};
    for (int i = 0; plan.size() < count; ++i) {
        const qsizetype write = writes[qsizetype(random.bounded(quint32(writes.size())))];
        plan.append(CrashState{int(plan.size()), others[i % 3], write + 1, 0});
    }
    for (CrashState &state : plan)
        state.seed = seed * 1000003u + quint64(state.index) * 7919u + 17u;
    return plan;
}

// The same for a log in parts, each beginning at one of `bounds` (the first
// at the log's start): `count` states shared evenly between the parts, each
// part's planned within its own records, numbered across the whole plan.
inline QList<CrashState> planCrashStatesByPart(const ImageLog &log, int count, quint64 seed, QList<qsizetype> bounds)
{
    bounds.prepend(0);
    bounds.append(log.records().size());
    const int parts = int(bounds.size()) - 1;
    QList<CrashState> plan;
    for (int part = 0; part < parts; ++part) {
        const int share = count * (part + 1) / parts - count * part / parts;
        for (CrashState state : planCrashStates(log, share, seed, bounds[part], bounds[part + 1])) {
            state.index = int(plan.size());
            state.seed = seed * 1000003u + quint64(state.index) * 7919u + 17u;
            plan.append(state);
        }
    }
    return plan;
}

struct BuiltState {
    QByteArray image;
    qsizetype lastFlush = -1; // the record of the last completed fsync, -1 for none
    int pendingWrites = 0;    // issued after it
    int units = 0;            // pages or sectors those writes touched
    int unitsKept = 0;        // of which the newest version was kept
    int unitsOld = 0;         // of which the version at the flush was kept
};

// The image a cut leaves: `base` as the log began, the writes and size
// changes before the last completed flush, and of those after it what the
// state's kind allows. States built in the order of their points reuse
// what the one before applied.
class CrashStateBuilder
{
public:
    CrashStateBuilder(const QByteArray &base, const ImageLog &log) : m_base(base), m_log(log) {}

    BuiltState build(const CrashState &state)
    {
        BuiltState built;
        const QList<LogRecord> &records = m_log.records();
        const qsizetype end = std::min<qsizetype>(state.at, records.size());
        for (qsizetype i = 0; i < end; ++i) {
            if (records[i].kind == 'S')
                built.lastFlush = i;
        }
        const qsizetype durable = std::max<qsizetype>(built.lastFlush + 1, 1);
        if (m_applied == 0 || m_applied > durable) {
            m_image = m_base;
            m_image.resize(qsizetype(m_log.initialSize()), '\0');
            m_applied = 1;
        }
        for (; m_applied < durable; ++m_applied)
            applyWhole(m_image, records[m_applied]);
        if (durable == end) {
            built.image = m_image;
            return built;
        }
        // Into memory already in use: a fresh copy of a whole image costs
        // more than the rest of the work.
        m_scratch.resize(m_image.size());
        std::memcpy(m_scratch.data(), m_image.constData(), size_t(m_image.size()));
        if (state.kind == CrashState::Flush || state.kind == CrashState::Kill) {
            for (qsizetype i = durable; i < end; ++i)
                applyWhole(m_scratch, records[i]);
            built.image = m_scratch;
            return built;
        }

        const quint64 unit = state.kind == CrashState::Sector ? 512 : 4096;
        QRandomGenerator random(quint32(state.seed ^ (state.seed >> 32)));
        // Per unit touched after the flush: how many of its versions are
        // kept, drawn in the units' order (a QHash's order differs between
        // runs).
        std::map<quint64, int> versions;
        std::map<quint64, int> chosen;
        for (qsizetype i = durable; i < end; ++i) {
            if (records[i].kind != 'W' || records[i].length == 0)
                continue;
            ++built.pendingWrites;
            for (quint64 u = records[i].a / unit; u <= (records[i].a + records[i].length - 1) / unit; ++u)
                ++versions[u];
        }
        for (const auto &[u, count] : versions) {
            const int pick = int(random.bounded(quint32(count + 1)));
            chosen[u] = pick;
            built.unitsKept += pick == count ? 1 : 0;
            built.unitsOld += pick == 0 ? 1 : 0;
        }
        built.units = int(versions.size());
        QHash<quint64, int> seen;
        for (qsizetype i = durable; i < end; ++i) {
            const LogRecord &record = records[i];
            if (record.kind == 'T') {
                // A size change not yet synced may or may not have reached the disk.
                if (random.bounded(2) == 1)
                    m_scratch.resize(qsizetype(record.a), '\0');
                continue;
            }
            if (record.kind != 'W' || record.length == 0)
                continue;
            for (quint64 u = record.a / unit; u <= (record.a + record.length - 1) / unit; ++u) {
                if (++seen[u] > chosen[u])
                    continue;
                const quint64 from = std::max(record.a, u * unit);
                const quint64 to = std::min(record.a + record.length, (u + 1) * unit);
                apply(m_scratch, from, m_log.bytes(record) + (from - record.a), to - from);
            }
        }
        built.image = m_scratch;
        return built;
    }

private:
    void applyWhole(QByteArray &image, const LogRecord &record) const
    {
        if (record.kind == 'T')
            image.resize(qsizetype(record.a), '\0');
        else if (record.kind == 'W' && record.length > 0)
            apply(image, record.a, m_log.bytes(record), record.length);
    }
    static void apply(QByteArray &image, quint64 offset, const char *bytes, quint64 length)
    {
        if (offset + length > quint64(image.size()))
            image.resize(qsizetype(offset + length), '\0');
        std::memcpy(image.data() + offset, bytes, length);
    }

    const QByteArray &m_base;
    const ImageLog &m_log;
    QByteArray m_image;     // the base with every record before m_applied, a flush's end
    QByteArray m_scratch;   // the state last built past that
    qsizetype m_applied = 0;
};

inline BuiltState buildCrashState(const QByteArray &base, const ImageLog &log, const CrashState &state)
{
    return CrashStateBuilder(base, log).build(state);
}
