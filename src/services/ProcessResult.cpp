/*
 * Finds the tool's XML property list in standard output and hands it to the dictionary parser.
 */
#include "ProcessResult.h"

#include "PropertyList.h"

std::optional<QVariantMap> ProcessResult::propertyList() const
{
    const qsizetype start = stdout.indexOf("<?xml");
    if (start < 0)
        return std::nullopt;
    return PropertyList::parseDictionary(stdout.mid(start));
}
