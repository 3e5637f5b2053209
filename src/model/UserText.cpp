#include "UserText.h"

namespace {
constexpr char16_t firstStrongIsolate = 0x2068;
constexpr char16_t popDirectionalIsolate = 0x2069;

bool breaksTheLine(char32_t c)
{
    // C0 and C1 controls (tab, line feed, carriage return, NEL…), the line
    // and paragraph separators.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}
} // namespace

QString isolatedUserText(const QString &text)
{
    // A pop of the text's own with no isolate of its own to end would end
    // ours: it is left out.
    QString inner;
    inner.reserve(text.size());
    int open = 0;
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code == 0x2066 || code == 0x2067 || code == firstStrongIsolate) {
            ++open;
        } else if (code == popDirectionalIsolate) {
            if (open == 0)
                continue;
            --open;
        }
        inner.append(c);
    }
    return QChar(firstStrongIsolate) + inner + QChar(popDirectionalIsolate);
}

QString singleLineUserText(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        if (breaksTheLine(c.unicode()))
            c = QLatin1Char(' ');
    }
    return line;
}
