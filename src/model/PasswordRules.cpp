#include "PasswordRules.h"

#include "Localized.h"
#include "platform/Biometry.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Character = std::u16string_view;

// The user-perceived characters of the text, as views into it. ICU's rules are
// used rather than Qt's so that segmentation and character properties come
// from the same Unicode version.
std::vector<Character> characters(const QString &text)
{
    const Character all(reinterpret_cast<const UChar *>(text.constData()), std::size_t(text.size()));
    std::vector<Character> result;
    if (all.empty())
        return result;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", all.data(), int32_t(all.size()), &status), &ubrk_close);
    if (U_FAILURE(status) || !breaks) {
        // Without ICU's break rules, fall back to one character per scalar.
        for (int32_t i = 0, next = 0; i < int32_t(all.size()); i = next) {
            U16_FWD_1(all.data(), next, int32_t(all.size()));
            result.push_back(all.substr(std::size_t(i), std::size_t(next - i)));
        }
        return result;
    }
    int32_t start = ubrk_first(breaks.get());
    for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; start = end, end = ubrk_next(breaks.get()))
        result.push_back(all.substr(std::size_t(start), std::size_t(end - start)));
    return result;
}

// Runs an ICU string transform that writes into a caller's buffer, growing the
// buffer once when ICU reports the length it needs. On failure the input is
// returned unchanged.
template <typename Transform>
std::u16string transformed(Character input, Transform transform)
{
    std::u16string output(input.size() + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = transform(output.data(), int32_t(output.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        output.assign(std::size_t(length), u'\0');
        status = U_ZERO_ERROR;
        length = transform(output.data(), int32_t(output.size()), &status);
    }
    if (U_FAILURE(status))
        return std::u16string(input);
    output.resize(std::size_t(length));
    return output;
}

// Full case mappings of the character as text (ß uppercases to SS), in the
// root locale: a password's classes must not depend on the user's language.
std::u16string lowercased(Character c)
{
    return transformed(c, [c](UChar *out, int32_t capacity, UErrorCode *status) {
        return u_strToLower(out, capacity, c.data(), int32_t(c.size()), "", status);
    });
}

std::u16string uppercased(Character c)
{
    return transformed(c, [c](UChar *out, int32_t capacity, UErrorCode *status) {
        return u_strToUpper(out, capacity, c.data(), int32_t(c.size()), "", status);
    });
}

// Canonically equivalent characters have the same decomposition.
std::u16string canonicalKey(Character c)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status))
        return std::u16string(c);
    return transformed(c, [c, nfd](UChar *out, int32_t capacity, UErrorCode *status) {
        return unorm2_normalize(nfd, c.data(), int32_t(c.size()), out, capacity, status);
    });
}

UChar32 firstScalar(Character c)
{
    UChar32 scalar = 0;
    int32_t i = 0;
    U16_NEXT(c.data(), i, int32_t(c.size()), scalar);
    return scalar;
}

bool isSingleScalar(Character c)
{
    return c.size() == std::size_t(U16_LENGTH(firstScalar(c)));
}

bool hasProperty(UChar32 scalar, UProperty property)
{
    return u_hasBinaryProperty(scalar, property);
}

bool isLowercase(Character c)
{
    const bool single = isSingleScalar(c);
    const UChar32 first = firstScalar(c);
    if (single && hasProperty(first, UCHAR_LOWERCASE))
        return true;
    const bool cased = (single && hasProperty(first, UCHAR_CASED)) || uppercased(c) != c;
    return cased && lowercased(c) == c;
}

bool isUppercase(Character c)
{
    const bool single = isSingleScalar(c);
    const UChar32 first = firstScalar(c);
    if (single && hasProperty(first, UCHAR_UPPERCASE))
        return true;
    const bool cased = (single && hasProperty(first, UCHAR_CASED)) || lowercased(c) != c;
    return cased && uppercased(c) == c;
}

// Digits, but also other numerals and vulgar fractions.
bool isNumber(Character c)
{
    return u_getIntPropertyValue(firstScalar(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(Character c)
{
    return hasProperty(firstScalar(c), UCHAR_ALPHABETIC);
}

int lengthPoints(int length)
{
    if (length >= 20)
        return 3;
    if (length >= 14)
        return 2;
    if (length >= 10)
        return 1;
    return 0;
}

int levelForScore(int score)
{
    if (score <= 0)
        return 1;
    if (score <= 2)
        return 2;
    if (score <= 4)
        return 3;
    return 4;
}

bool isLineBreak(char16_t unit)
{
    switch (unit) {
    case 0x000A: // line feed
    case 0x000B: // line tabulation
    case 0x000C: // form feed
    case 0x000D: // carriage return
    case 0x0085: // next line
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return true;
    default:
        return false;
    }
}

} // namespace

int passwordStrength(const QString &password)
{
    const std::vector<Character> chars = characters(password);
    const int length = int(chars.size());
    if (length < minimumPasswordLength)
        return 0;

    bool lowercase = false, uppercase = false, number = false, other = false;
    std::set<std::u16string> distinct;
    for (Character c : chars) {
        lowercase = lowercase || isLowercase(c);
        uppercase = uppercase || isUppercase(c);
        const bool numeric = isNumber(c);
        number = number || numeric;
        other = other || (!numeric && !isLetter(c));
        distinct.insert(canonicalKey(c));
    }

    const int variety = int(lowercase) + int(uppercase) + int(number) + int(other);
    const int classPoints = std::max(variety - 1, 0);
    const int penalty = int(distinct.size()) < length / 2 ? 2 : 0;
    return levelForScore(classPoints + lengthPoints(length) - penalty);
}

std::optional<QString> validatePassword(const QString &password)
{
    if (int(characters(password).size()) < minimumPasswordLength)
        return localized("Use at least %1 characters.").arg(minimumPasswordLength);
    // Every line-break scalar is a single UTF-16 unit that always begins a
    // character of its own, so scanning the units finds each one of them.
    if (std::any_of(password.cbegin(), password.cend(), [](QChar unit) { return isLineBreak(unit.unicode()); }))
        return localized("Passwords can’t contain line breaks.");
    return std::nullopt;
}

bool isTouchIDAvailable(const Biometry &biometry)
{
    const Biometry::Status status = biometry.status();
    return status.canEvaluate && status.kind == Biometry::Kind::touchID;
}

QString touchIDUnavailableReason(const Biometry &biometry)
{
    const Biometry::Status status = biometry.status();
    // The kind is not looked at: the reason is asked for only after
    // isTouchIDAvailable() said no.
    if (status.canEvaluate)
        return QString();
    switch (status.failure.value_or(Biometry::Failure::other)) {
    case Biometry::Failure::lockedOut:
        return localized("Fingerprint unlock is locked after too many failed attempts. Unlock with your password.");
    case Biometry::Failure::notEnrolled:
        return localized("No fingerprints are enrolled for your account.");
    case Biometry::Failure::notAvailable:
    case Biometry::Failure::other:
        break;
    }
    return localized("Fingerprint unlock isn’t available on this computer.");
}
