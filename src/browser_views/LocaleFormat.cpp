/*
 * Formats dates and percentages for a locale through ICU and hands the results back as QString. A
 * locale name is a BCP 47 tag, and an empty one means the current QLocale. A tag that ICU rejects
 * falls back to ICU's default locale. The date formatter is built once per thread and locale and
 * then reused, while percent builds a new formatter on each call. When ICU fails, both fall back
 * to Qt's own formatting.
 */
#include "browser_views/LocaleFormat.h"

#include <QLocale>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace {
icu::Locale icuLocale(const QString &name)
{
    // An empty name stands for the current QLocale, so callers can pass the default argument.
    const QString chosen = name.isEmpty() ? QLocale().bcp47Name() : name;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(chosen.toStdString(), status);
    // If ICU cannot parse the tag, the process's ICU default locale is used instead of failing.
    return U_FAILURE(status) ? icu::Locale::getDefault() : locale;
}

QString fromIcu(const icu::UnicodeString &text)
{
    // UnicodeString and QString both hold UTF-16 code units, so the buffer is copied straight in
    // with its length and no terminator is needed.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}
} // namespace

namespace {
// Building a pattern generator and a formatter reads the locale's data and
// costs about a millisecond; a list paints dozens of dates a frame. Formatters
// are kept per locale, per thread (ICU's formatters are not thread-safe).
struct DateFormatCache {
    QString locale;
    std::unique_ptr<icu::SimpleDateFormat> format;
};

icu::SimpleDateFormat *dateFormat(const QString &locale)
{
    // There is one cache per thread, holding a single locale, and asking for another locale
    // replaces it.
    thread_local DateFormatCache cache;
    const QString chosen = locale.isEmpty() ? QLocale().bcp47Name() : locale;
    if (cache.format && cache.locale == chosen)
        return cache.format.get();
    // The old formatter is dropped and the locale recorded before building. A failed build
    // therefore leaves no formatter, and the next call for the same locale tries again.
    cache.format.reset();
    cache.locale = chosen;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale where = icuLocale(chosen);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(where, status));
    if (U_FAILURE(status))
        return nullptr;
    // The skeleton names fields only. The generator returns the locale's own pattern for them,
    // with its order, separators and 12- or 24-hour clock.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yMMMdjmm"), status);
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, where, status);
    if (U_FAILURE(status))
        return nullptr;
    cache.format = std::move(format);
    return cache.format.get();
}
} // namespace

QString LocaleFormat::dateTime(const QDateTime &date, const QString &locale)
{
    if (!date.isValid())
        return {};
    icu::SimpleDateFormat *format = dateFormat(locale);
    // Without an ICU formatter, the date falls back to Qt's short format of the current QLocale,
    // not of the locale asked for.
    if (!format)
        return QLocale().toString(date, QLocale::ShortFormat);
    icu::UnicodeString text;
    // UDate counts milliseconds since the epoch, the same unit as toMSecsSinceEpoch.
    format->format(UDate(date.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

QString LocaleFormat::percent(double fraction, const QString &locale)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(icuLocale(locale), status));
    // On failure the fraction becomes a plain rounded number and a percent sign, e.g. 0.42 gives
    // "42%".
    if (U_FAILURE(status))
        return QString::number(qRound(fraction * 100)) + QLatin1Char('%');
    // With no fraction digits, 0.427 shows as 43 in the locale's percent form.
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(fraction, text);
    return fromIcu(text);
}
